/*
 * Drives a keeper library from the outside: qvkh_load gives the handle that the other keeper calls
 * take, and qvkh_function finds each export by name. Hooks and initialisation go through such
 * looked-up pointers, so an export the keeper lacks is reported by the result and not called.
 * qvkh_reallocRecord stands apart and works only on the status record and the heap.
 */
#define _GNU_SOURCE
#include "keeper_host.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

void* qvkh_load(const char* path, char* why, size_t size) {
    void* keeper = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (keeper == NULL && size > 0) {
        const char* text = dlerror();
        const char* message = text != NULL ? text : "unknown error";
        const size_t length = strnlen(message, size - 1);
        memcpy(why, message, length);
        why[length] = '\0';
    }
    return keeper;
}

void* qvkh_function(void* keeper, const char* name) {
    /* Drops an error left by an earlier loader call, so that dlerror afterwards speaks of this
       lookup. */
    dlerror();
    return dlsym(keeper, name);
}

int qvkh_installHooks(void* keeper, const qvkh_Hooks* hooks) {
    int installed = 0;
/* The last parameter names the field of hooks, so each use pairs one setter with one entry, and
   setterType must fit both. A hook without a setter is passed over and not counted. */
#define QVKH_INSTALL(setterName, setterType, hook)                                                           \
    do {                                                                                                     \
        const setterType setter = (setterType)qvkh_function(keeper, setterName);                             \
        if (setter != NULL && hooks->hook != NULL) {                                                         \
            setter(hooks->hook);                                                                             \
            ++installed;                                                                                     \
        }                                                                                                    \
    } while (0)
    QVKH_INSTALL("_setClockGettimeFunc", qvkrmtk_SetClockGettimeFuncFn, clockGettime);
    QVKH_INSTALL("_setClockSettimeFunc", qvkrmtk_SetClockSettimeFuncFn, clockSettime);
    QVKH_INSTALL("_setClockAdjtimeFunc", qvkrmtk_SetClockAdjtimeFuncFn, clockAdjtime);
    QVKH_INSTALL("_setOpenFunc", qvkrmtk_SetOpenFuncFn, open);
    QVKH_INSTALL("_setIoctlFunc", qvkrmtk_SetIoctlFuncFn, ioctl);
    QVKH_INSTALL("_setAdjtimexFunc", qvkrmtk_SetAdjtimexFuncFn, adjtimex);
#undef QVKH_INSTALL
    return installed;
}

bool qvkh_initialize(void* keeper, const char* config, qverr_StatusRecord* status) {
    if (config != NULL) {
        const qvkrmtk_InitializeWithPluginConfigFn initialize =
            (qvkrmtk_InitializeWithPluginConfigFn)qvkh_function(keeper, "qvkrmtk_initializeWithPluginConfig");
        /* There is no fallback to the plain initialisation, which would silently drop the caller's
           config. */
        if (initialize == NULL) {
            return false;
        }
        initialize(config, status);
        return true;
    }
    const qvkrmtk_InitializeFn initialize = (qvkrmtk_InitializeFn)qvkh_function(keeper, "qvkrmtk_initialize");
    if (initialize == NULL) {
        return false;
    }
    initialize(status);
    return true;
}

bool qvkh_reallocRecord(qverr_StatusRecord* record, uint32_t newSize) {
    if (newSize == 0) {
        free(record->jsonBuffer);
        record->jsonBuffer = NULL;
        record->capacity = 0;
        return true;
    }
    if (newSize <= record->capacity) {
        return true;
    }
    const bool fresh = record->jsonBuffer == NULL;
    const size_t length = fresh ? 2 : strlen(record->jsonBuffer);
    /* Beyond the document there must be room for its NUL and the final 'J'. A new buffer therefore
       needs at least 4 bytes: the two braces, the NUL and the marker. */
    if (newSize < length + 2) {
        return false;
    }
    /* Held apart from the record until it is known to be non-null, since a failed realloc leaves
       the old buffer allocated and the record must still point to it. */
    char* grown = realloc(record->jsonBuffer, newSize);
    if (grown == NULL) {
        return false;
    }
    if (fresh) {
        memcpy(grown, "{}", 2);
    }
    /* With length 2 and newSize 8 this clears the 5 bytes at 2 to 6, and the marker goes to 7. The
       first of them ends the document. */
    memset(grown + length, 0, newSize - length - 1);
    grown[newSize - 1] = 'J';
    record->jsonBuffer = grown;
    record->capacity = newSize;
    return true;
}
