// How a fuzz target reports a broken invariant: the problem and the input on standard error, then
// abort, which libFuzzer records as a crash with the input saved beside it.
#ifndef QVFUZZ_FUZZ_CHECK_H
#define QVFUZZ_FUZZ_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "problem.h"
#include "test_text.h"

namespace qvfuzz {

inline void failOn(const std::string& problem, const uint8_t* data, size_t size) {
    if (problem.empty()) {
        return;
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    fprintf(stderr, "invariant broken: %s\ninput: %s\n", problem.c_str(),
            qvtest::printable(input, 400).c_str());
    abort();
}

// FNV-1a of the input: a seed for choices that must not consume the input itself.
inline uint64_t inputSeed(const uint8_t* data, size_t size) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 0x100000001b3ull;
    }
    return hash;
}

} // namespace qvfuzz

#endif
