// Chains of JSON writer insertions on small buffers, every choice read from the input: a refused
// insertion leaves the buffer byte-identical, an accepted one writes exactly the expected member,
// and the text stays valid JSON in the writer's layout.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_check.h"
#include "json_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvtest::Rng rng(data, size);
    qvfuzz::failOn(jsonztest::runWriterChain(rng), data, size);
    return 0;
}
