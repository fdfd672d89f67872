// Error-data chains, every choice read from the input: appends, nested objects and restarts on a
// record whose growth function sometimes refuses, checked after every call against a model of
// the document; every buffer of the test heap freed by its owner.
#include <stddef.h>
#include <stdint.h>

#include "chain_checks.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qverrtest::resetChainChecks();
    qvtest::Rng rng(data, size);
    qvfuzz::failOn(qverrtest::runCase(rng), data, size);
    return 0;
}
