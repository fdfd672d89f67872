// The random generator and iteration count of the randomised and hostile-input tests.
#ifndef QVTEST_TEST_RANDOM_H
#define QVTEST_TEST_RANDOM_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace qvtest {

// splitmix64: the same sequence on every platform and standard library, so a seed names a case
// everywhere. Built over a fuzzer's input bytes instead, every choice is read from the next bytes
// (as few as the choice needs), so that the fuzzer's mutations map onto choices; once the bytes run
// out every choice is 0, the smallest, and the input's length bounds the work.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    Rng(const uint8_t* data, size_t size) : state_(0), data_(data), left_(size), fromBytes_(true) {}

    uint64_t next() { return take(8); }
    size_t below(size_t n) {
        size_t bytes = 1;
        while (bytes < 8 && (uint64_t(1) << (8 * bytes)) < n) {
            ++bytes;
        }
        return size_t(take(bytes) % n);
    }
    size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }
    bool percent(unsigned p) { return below(100) < p; }
    char pick(const char* alphabet) { return alphabet[below(strlen(alphabet))]; }
    char byte() { return char(next() & 0xff); }

private:
    uint64_t take(size_t bytes) {
        if (!fromBytes_) {
            uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            return z ^ (z >> 31);
        }
        uint64_t value = 0;
        for (size_t i = 0; i < bytes && left_ > 0; ++i, --left_) {
            value = value << 8 | *data_++;
        }
        return value;
    }

    uint64_t state_;
    const uint8_t* data_ = nullptr;
    size_t left_ = 0;
    bool fromBytes_ = false;
};

// The seed of case `index` of a test, so that a failure names the case to replay.
inline uint64_t caseSeed(uint64_t testSeed, size_t index) {
    return testSeed * 0x100000001B3ull + index;
}

// The cases [first, end) of one shard of a long randomised test, which runs as `shards` tests that
// ctest runs side by side: shard k of n takes the k-th n-th of the same numbering, so together the
// shards run every case of the whole test, each with its own seed.
struct Cases {
    size_t first;
    size_t end;
};
inline Cases shardCases(size_t count, size_t shard, size_t shards) {
    return {count * shard / shards, count * (shard + 1) / shards};
}

// base cases, multiplied by QV_RANDOM_ITERATIONS (a whole number, at most 100000) for longer runs.
inline size_t iterations(size_t base) {
    const char* scale = getenv("QV_RANDOM_ITERATIONS");
    const unsigned long factor = scale ? strtoul(scale, nullptr, 10) : 0;
    return factor > 1 ? base * (factor < 100000 ? factor : 100000) : base;
}

} // namespace qvtest

#endif
