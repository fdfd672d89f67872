// The test's foreign reallocation function and record inspection helpers.
#include <gtest/gtest.h>

#include "foreign_heap.h"

#include <stdlib.h>
#include <string.h>

#include "buffer_layout.h"
#include "jsonz/writer.h"

namespace qverr_test {

namespace {

const size_t headerBytes = 16;

} // namespace

std::vector<ReallocCall> ForeignHeap::calls_;
// Holds the addresses handed out, not the malloc bases 16 bytes before them. reset() leaves this
// set alone, so a buffer that one test leaks still counts in the tests after it.
std::set<const char*> ForeignHeap::live_;
std::vector<std::string> ForeignHeap::misuse_;
uint32_t ForeignHeap::limit_ = UINT32_MAX;

void ForeignHeap::reset() {
    calls_.clear();
    misuse_.clear();
    limit_ = UINT32_MAX;
}

void ForeignHeap::init(qverr_StatusRecord* record) {
    record->code = 0;
    record->capacity = 0;
    record->reallocJson = realloc;
    record->jsonBuffer = nullptr;
}

char* ForeignHeap::allocate(uint32_t size) {
    char* base = static_cast<char*>(malloc(size + headerBytes));
    if (!base) {
        return nullptr;
    }
    char* buffer = base + headerBytes;
    live_.insert(buffer);
    return buffer;
}

void ForeignHeap::release(qverr_StatusRecord* record) {
    char* buffer = record->jsonBuffer;
    if (!buffer) {
        return;
    }
    // The set is searched before any pointer arithmetic, because stepping back 16 bytes is valid
    // only for a pointer that allocate() returned.
    if (!live_.count(buffer)) {
        // Not ours: freeing it here would corrupt the other heap; leave it and report.
        misuse_.push_back("asked to free a buffer it never allocated");
        return;
    }
    live_.erase(buffer);
    free(buffer - headerBytes);
}

bool ForeignHeap::realloc(qverr_StatusRecord* record, uint32_t newSize) {
    calls_.push_back({record, newSize});
    if (newSize == 0) {
        release(record);
        record->jsonBuffer = nullptr;
        record->capacity = 0;
        return true;
    }
    if (newSize <= record->capacity) {
        misuse_.push_back("called with a size that is not above the capacity");
        return true;
    }
    // Refusal comes before the record is touched, so the caller keeps its old buffer and capacity.
    // Size 0 has returned above, so freeing works even under a limit of 0.
    if (newSize > limit_) {
        return false;
    }
    char* buffer = allocate(newSize);
    if (!buffer) {
        return false;
    }
    // The old text is the source here, so the old buffer must outlive this call. release() then
    // reads record->jsonBuffer, so it has to run before the new pointer is stored, or it would
    // free the new buffer.
    jsonz_initBuffer(buffer, newSize, record->jsonBuffer ? record->jsonBuffer : "{}");
    release(record);
    record->jsonBuffer = buffer;
    record->capacity = newSize;
    return true;
}

std::vector<ReleaseLog::Entry> ReleaseLog::entries;

bool ReleaseLog::realloc(qverr_StatusRecord* record, uint32_t newSize) {
    if (newSize == 0) {
        // Logged before the default function runs, while the record still shows its state at the
        // moment of the call.
        entries.push_back({record, record->code, record->jsonBuffer != nullptr});
    }
    return qverr_defaultRealloc(record, newSize);
}

::testing::AssertionResult hasBufferLayout(const qverr_StatusRecord& record) {
    const std::string problem = qvtest::bufferLayoutProblem(record.jsonBuffer, record.capacity);
    if (!problem.empty()) {
        return ::testing::AssertionFailure() << problem;
    }
    return ::testing::AssertionSuccess();
}

} // namespace qverr_test
