// Status record: precedence of codes and the document buffer, owned through the record's own
// reallocation function.
#include "qverr/status.h"

#include <stdlib.h>
#include <string.h>

#include "jsonz/writer.h"

namespace {

// Longest text that still fits a 32-bit buffer with its NUL and the end marker.
const size_t maxTextLength = 0x7FFFFFFD;
// Sizes from here on are negative as signed 32-bit values; the default function refuses them.
const uint32_t firstRefusedSize = 0x80000000u;
const uint32_t smallestBuffer = 512;

bool takesCode(int32_t current, int32_t code) {
    if (current == 0) {
        return code != 0;
    }
    if (current < 0) {
        return false;
    }
    return code < 0;
}

uint32_t defaultBufferSize(uint32_t need) {
    uint32_t size = smallestBuffer;
    while (size < need) {
        size <<= 1;
    }
    return size;
}

} // namespace

extern "C" {

void qverr_initStatus(qverr_StatusRecord* record) {
    record->code = 0;
    record->capacity = 0;
    record->reallocJson = qverr_defaultRealloc;
    record->jsonBuffer = nullptr;
}

bool qverr_raise(qverr_StatusRecord* record, int32_t code) {
    if (!takesCode(record->code, code)) {
        return false;
    }
    record->code = code;
    // Data written for an earlier warning must not be read as describing this code.
    if (record->jsonBuffer) {
        qverr_setJson(record, nullptr);
    }
    return true;
}

char* qverr_setJson(qverr_StatusRecord* record, const char* text) {
    const char* placed = text ? text : "{}";
    const size_t length = strlen(placed);
    if (length > maxTextLength) {
        return nullptr;
    }
    const uint32_t need = uint32_t(length) + 2;
    if (record->capacity < need && !record->reallocJson(record, need)) {
        return nullptr;
    }
    return jsonz_initBuffer(record->jsonBuffer, record->capacity, placed);
}

bool qverr_defaultRealloc(qverr_StatusRecord* record, uint32_t newSize) {
    if (newSize == 0) {
        free(record->jsonBuffer);
        record->jsonBuffer = nullptr;
        record->capacity = 0;
        return true;
    }
    if (newSize <= record->capacity) {
        return true;
    }
    if (newSize >= firstRefusedSize) {
        return false;
    }
    const uint32_t size = defaultBufferSize(newSize);
    char* buffer = static_cast<char*>(malloc(size));
    if (!buffer) {
        return false;
    }
    jsonz_initBuffer(buffer, size, record->jsonBuffer ? record->jsonBuffer : "{}");
    free(record->jsonBuffer);
    record->jsonBuffer = buffer;
    record->capacity = size;
    return true;
}

bool qverr_merge(qverr_StatusRecord* dst, qverr_StatusRecord* src, bool* success) {
    const bool taken = qverr_raise(dst, src->code);
    if (success) {
        *success = true;
    }
    if (!taken) {
        return false;
    }
    if (dst->reallocJson == src->reallocJson) {
        // One allocator for both: the buffer itself can change hands.
        dst->reallocJson(dst, 0);
        dst->capacity = src->capacity;
        dst->jsonBuffer = src->jsonBuffer;
        if (src->jsonBuffer) {
            src->capacity = 0;
            src->jsonBuffer = nullptr;
        }
    } else if (!qverr_setJson(dst, src->jsonBuffer) && success) {
        *success = false;
    }
    return true;
}

bool qverr_copy(qverr_StatusRecord* dst, const qverr_StatusRecord* src, bool* success) {
    const bool taken = qverr_raise(dst, src->code);
    if (success) {
        *success = true;
    }
    if (!taken) {
        return false;
    }
    if (src->jsonBuffer && !qverr_setJson(dst, src->jsonBuffer) && success) {
        *success = false;
    }
    return true;
}

void qverr_release(qverr_StatusRecord* record) {
    record->code = 0;
    record->reallocJson(record, 0);
}

} // extern "C"
