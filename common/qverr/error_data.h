// Error data: the JSON object in a status record's buffer, written member by member with growth.
#ifndef QVERR_ERROR_DATA_H
#define QVERR_ERROR_DATA_H

#include <stddef.h>
#include <stdint.h>

#include "qverr/status.h"

#ifdef __cplusplus
extern "C" {
#endif

// Grows the record's buffer and returns the same insertion point in the grown buffer, or null.
typedef char* (*qverr_GrowFn)(char* at, qverr_StatusRecord* record);

typedef struct qverr_Grower {
    qverr_GrowFn grow;          // null: no growth, a full buffer ends the chain
    qverr_StatusRecord* record; // the record whose buffer is written
} qverr_Grower;

// Makes sure the buffer holds at least reservation + 2 bytes (a record without a buffer gets "{}")
// and returns the insertion point at the top-level closing brace, or null. A record without a
// reallocation function keeps the room it has.
char* qverr_beginErrorData(qverr_StatusRecord* record, uint32_t reservation);

// Append one member at `at`, growing through the grower when the buffer is full. A null `at`
// does nothing and gives null, so a chain of appends stops quietly at its first failure.
char* qverr_appendString(char* at, const char* name, const char* text, const qverr_Grower* grower);
char* qverr_appendInt(char* at, const char* name, int32_t value, const qverr_Grower* grower);
char* qverr_appendSize(char* at, const char* name, uintptr_t value, const qverr_Grower* grower);

// Opens a nested object; the result points at its closing brace. qverr_closeObject steps past it.
char* qverr_openObject(char* at, const char* name, const qverr_Grower* grower);
char* qverr_closeObject(char* at);

// The standard grow function: doubles the buffer (2 x capacity - 2 bytes asked).
char* qverr_growErrorData(char* at, qverr_StatusRecord* record);

// Standard members "file", "line", "component" with growth; the file and line of the raise site.
char* qverr_appendStandardMembers(char* at, const char* file, int32_t line, const qverr_Grower* grower);

// Begins the error data of the code just taken by grower->record, growing as needed: "error_constant"
// with that code's name where it has one (qverr/codes.h), then the standard members with the raise
// site's file and line. The name comes from the record's own code, so a document cannot carry
// another code's name. Returns the insertion point for the details that follow, or null.
char* qverr_beginStandardError(const qverr_Grower* grower, const char* file, int32_t line);

#ifdef __cplusplus
}
#endif

#endif
