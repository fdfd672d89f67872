// Dynamic loading with failures reported into status records (-52005 with dlerror text).
#ifndef QVDYNLIB_DYNLOAD_H
#define QVDYNLIB_DYNLOAD_H

#include "qverr/status.h"

#ifdef __cplusplus
extern "C" {
#endif

// dlopen(path, mode); null when status already holds an error or the library cannot be loaded.
void* qvdynlib_load(const char* path, int mode, qverr_StatusRecord* status);
// dlsym(handle, name); a null address counts as failure.
void* qvdynlib_findSymbol(void* handle, const char* name, qverr_StatusRecord* status);
// dlclose(handle); callers ignore the result.
int qvdynlib_unload(void* handle);

#ifdef __cplusplus
}
#endif

#endif
