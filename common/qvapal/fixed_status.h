// qvapal_FixedStatus: the platform layer's fixed-size status record (word-sized fields).
#ifndef QVAPAL_FIXED_STATUS_H
#define QVAPAL_FIXED_STATUS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qvapal_FixedStatus {
    uintptr_t structSize; // size the owner allocated; below sizeof: only structSize and code exist
    intptr_t code;        // same convention and precedence as qverr_StatusRecord.code
    char component[10];   // at most 9 characters, NUL-terminated
    char file[101];       // at most 100 characters, NUL-terminated
    uintptr_t line;
    uintptr_t cleared;     // zeroed whenever the fields above are written
    uintptr_t reserved[9]; // never touched
} qvapal_FixedStatus;

// Raises by precedence; in a full-size record also stores component (first 9 characters), file
// (first 100, or first 49 + ".." + last 49 when longer) and line. Returns whether it was taken.
bool qvapal_raise(qvapal_FixedStatus* status, intptr_t code, const char* component, const char* file,
                  uintptr_t line);

#ifdef __cplusplus
}
#endif

#endif
