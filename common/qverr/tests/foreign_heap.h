// A reallocation function as an outside owner of a status record (the daemon) brings: its own heap,
// exact sizes, every call recorded, and an optional limit above which it refuses to grow.
#ifndef QVERR_TESTS_FOREIGN_HEAP_H
#define QVERR_TESTS_FOREIGN_HEAP_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "qverr/status.h"

namespace qverr_test {

struct ReallocCall {
    const qverr_StatusRecord* record;
    uint32_t size;
};

// Buffers start 16 bytes into their allocation, so that freeing one with free() (the default
// function's way) is an invalid free that the C library or the sanitizer reports.
class ForeignHeap {
public:
    static bool realloc(qverr_StatusRecord* record, uint32_t newSize);

    // Clears the record of calls and the limit; live buffers stay counted.
    static void reset();
    static void refuseAbove(uint32_t size) { limit_ = size; }
    static const std::vector<ReallocCall>& calls() { return calls_; }
    static bool owns(const char* buffer) { return live_.count(buffer) != 0; }
    static size_t liveBuffers() { return live_.size(); }
    // Contract breaches seen by the function: asked to free or replace a buffer it never allocated
    // (one of the default heap), or asked to grow to a size that is not above the capacity.
    static const std::vector<std::string>& misuse() { return misuse_; }

    // A record owned by this heap: code 0, no buffer.
    static void init(qverr_StatusRecord* record);

private:
    static char* allocate(uint32_t size);
    static void release(qverr_StatusRecord* record);

    static std::vector<ReallocCall> calls_;
    static std::set<const char*> live_;
    static std::vector<std::string> misuse_;
    static uint32_t limit_;
};

// The default function, logging the calls that free: the code the record held at that moment and
// whether it had a buffer. Lets a test see a record's release without touching it afterwards.
struct ReleaseLog {
    struct Entry {
        const qverr_StatusRecord* record;
        int32_t code;
        bool hadBuffer;
    };
    static std::vector<Entry> entries;
    static bool realloc(qverr_StatusRecord* record, uint32_t newSize);
};

// The buffer layout of a status record: text, NUL, zero bytes, "J" in the last byte.
::testing::AssertionResult hasBufferLayout(const qverr_StatusRecord& record);

} // namespace qverr_test

#endif
