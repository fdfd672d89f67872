// The JSON reader on arbitrary bytes: whole-document parse against the container end, member
// lookup against a plain walk, the typed getters' end positions, unescaping against a reference
// decoder, at the start of the text and at positions chosen from the input's hash.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz_check.h"
#include "json_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvtest::Rng rng(qvfuzz::inputSeed(data, size));
    const std::string input(reinterpret_cast<const char*>(data), size);
    qvfuzz::failOn(jsonztest::checkReader(input, rng), data, size);
    return 0;
}
