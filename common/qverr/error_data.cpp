// Error data: members appended in place, the buffer doubled whenever a member does not fit.
#include "qverr/error_data.h"

#include <stddef.h>

#include "jsonz/reader.h"
#include "jsonz/writer.h"
#include "qverr/codes.h"
#include "qverr/component.h"
#include "qverr/platform.h"

namespace {

const uint32_t maxReservation = 0x7FFFFFFD;

// Runs write at the insertion point, growing the buffer and retrying until it fits or growth ends.
template <typename Write> char* appendWithGrowth(char* at, const qverr_Grower* grower, Write write) {
    while (at) {
        if (char* next = write(at)) {
            return next;
        }
        // The writer refuses only for lack of room.
        if (!grower || !grower->grow) {
            return nullptr;
        }
        at = grower->grow(at, grower->record);
    }
    return nullptr;
}

} // namespace

extern "C" {

char* qverr_beginErrorData(qverr_StatusRecord* record, uint32_t reservation) {
    if (reservation > maxReservation) {
        return nullptr;
    }
    const uint32_t need = reservation + 2;
    // An owner without a reallocation function (a zero-initialised record) has no room to give:
    // the data is skipped as after a refused growth. Every growth of error data passes here.
    if (record->capacity < need && (record->reallocJson == nullptr || !record->reallocJson(record, need))) {
        return nullptr;
    }
    return const_cast<char*>(jsonz_containerEnd(record->jsonBuffer));
}

char* qverr_appendString(char* at, const char* name, const char* text, const qverr_Grower* grower) {
    return appendWithGrowth(at, grower, [&](char* p) { return jsonz_addString(p, name, text); });
}

char* qverr_appendInt(char* at, const char* name, int32_t value, const qverr_Grower* grower) {
    return appendWithGrowth(at, grower, [&](char* p) { return jsonz_addInt(p, name, value); });
}

char* qverr_appendSize(char* at, const char* name, uintptr_t value, const qverr_Grower* grower) {
#if QV_WORD_BITS == 64
    return appendWithGrowth(at, grower, [&](char* p) { return jsonz_addUInt64(p, name, value); });
#else
    return appendWithGrowth(at, grower, [&](char* p) { return jsonz_addUInt(p, name, value); });
#endif
}

char* qverr_openObject(char* at, const char* name, const qverr_Grower* grower) {
    char* after = appendWithGrowth(at, grower, [&](char* p) { return jsonz_addObject(p, name); });
    return after ? after - 1 : nullptr;
}

char* qverr_closeObject(char* at) {
    return at ? at + 1 : nullptr;
}

char* qverr_growErrorData(char* at, qverr_StatusRecord* record) {
    // The point may lie inside a nested object, so it is carried over as an offset.
    const ptrdiff_t offset = at - record->jsonBuffer;
    const uint64_t reservation = 2 * uint64_t(record->capacity) - 4;
    if (reservation > maxReservation || !qverr_beginErrorData(record, uint32_t(reservation))) {
        return nullptr;
    }
    return record->jsonBuffer + offset;
}

char* qverr_appendStandardMembers(char* at, const char* file, int32_t line, const qverr_Grower* grower) {
    at = qverr_appendString(at, "file", file, grower);
    at = qverr_appendInt(at, "line", line, grower);
    return qverr_appendString(at, "component", qverr_componentName, grower);
}

char* qverr_beginStandardError(const qverr_Grower* grower, const char* file, int32_t line) {
    char* at = qverr_beginErrorData(grower->record, 2);
    if (const char* name = qverr_errorConstant(grower->record->code)) {
        at = qverr_appendString(at, "error_constant", name, grower);
    }
    return qverr_appendStandardMembers(at, file, line, grower);
}

} // extern "C"
