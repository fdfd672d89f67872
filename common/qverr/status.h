// Status record: the code and JSON error data that every fallible operation reports into.
// The layout is shared with the daemon across the plug-in boundary and must not change.
#ifndef QVERR_STATUS_H
#define QVERR_STATUS_H

#include <stdbool.h>
#include <stdint.h>

#include "qverr/codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QVERR_STATUS_RECORD_DEFINED
#define QVERR_STATUS_RECORD_DEFINED
typedef struct qverr_StatusRecord qverr_StatusRecord;

// Resizes (n > capacity) or frees (n == 0) the record's buffer; false leaves the record unchanged.
typedef bool (*qverr_ReallocFn)(qverr_StatusRecord* record, uint32_t newSize);

struct qverr_StatusRecord {
    int32_t code;                // 0 success, < 0 error, > 0 warning
    uint32_t capacity;           // bytes at jsonBuffer, 0 when there is none
    qverr_ReallocFn reallocJson; // the only function that may resize or free jsonBuffer
    char* jsonBuffer;            // error-data document, or null
};
#endif

// Code 0, no buffer, qverr_defaultRealloc.
void qverr_initStatus(qverr_StatusRecord* record);

// Raises by precedence (an error is never replaced; a warning only by an error). Returns whether
// the code was taken; when taken, an existing document is reset to "{}".
bool qverr_raise(qverr_StatusRecord* record, int32_t code);

// Replaces the document by text ("{}" for null), growing the buffer first. Returns the position of
// the placed text's last character, or null (record unchanged).
char* qverr_setJson(qverr_StatusRecord* record, const char* text);

// The default reallocation function: 512 bytes at least, then powers of two, malloc/free.
bool qverr_defaultRealloc(qverr_StatusRecord* record, uint32_t newSize);

// Raises dst with src's code; when taken, moves src's document (same reallocation function) or
// copies it. *success (optional) turns false when a copy could not be placed.
bool qverr_merge(qverr_StatusRecord* dst, qverr_StatusRecord* src, bool* success);

// As qverr_merge but always copies; src is never modified.
bool qverr_copy(qverr_StatusRecord* dst, const qverr_StatusRecord* src, bool* success);

// Code 0, then frees the buffer through the record's own reallocation function.
void qverr_release(qverr_StatusRecord* record);

#ifdef __cplusplus
}
#endif

#endif
