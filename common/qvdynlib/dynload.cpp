// Dynamic loading; a failure raises -52005 with the loader's own explanation.
#include "qvdynlib/dynload.h"

#include <dlfcn.h>

#include "qverr/error_data.h"

namespace {

const char debugText[] = "failed to qvdynlib_load library";

// Raises -52005 and, when taken, writes the error data of a failed load or lookup with the
// loader's message; detailName is "path" or "qvdynlib_symbol", line the caller's. Called right
// after the failed call, so that dlerror() still holds its message.
void raiseFailure(qverr_StatusRecord* status, int line, const char* detailName, const char* detail) {
    // Collected whether or not it is reported: when the loader could not allocate the failure's
    // record, it leaves a mark that a dlopen around this one (the host's, while a keeper loads)
    // takes for a record and crashes on; dlerror() clears it.
    const char* why = dlerror();
    if (!qverr_raise(status, qvapalerr_invalidParameter)) {
        return;
    }
    const qverr_Grower grower{qverr_growErrorData, status};
    char* at = qverr_beginStandardError(&grower, __FILE__, line);
    if (at == nullptr) {
        return;
    }
    at = qverr_openObject(at, "qvdynlib_debug", &grower);
    at = qverr_appendString(at, "debug", debugText, &grower);
    at = qverr_appendString(at, detailName, detail, &grower);
    at = qverr_closeObject(at);
    at = qverr_openObject(at, "internal_error", &grower);
    at = qverr_appendString(at, "api", "dlerror", &grower);
    at = qverr_appendString(at, "string", why ? why : "", &grower);
    qverr_closeObject(at);
}

} // namespace

extern "C" {

void* qvdynlib_load(const char* path, int mode, qverr_StatusRecord* status) {
    if (status->code < 0) {
        return nullptr;
    }
    if (void* handle = dlopen(path, mode)) {
        return handle;
    }
    raiseFailure(status, __LINE__, "path", path);
    return nullptr;
}

void* qvdynlib_findSymbol(void* handle, const char* name, qverr_StatusRecord* status) {
    if (status->code < 0) {
        return nullptr;
    }
    // A stale message from an earlier call must not be reported for this lookup.
    dlerror();
    if (void* address = dlsym(handle, name)) {
        return address;
    }
    raiseFailure(status, __LINE__, "qvdynlib_symbol", name);
    return nullptr;
}

int qvdynlib_unload(void* handle) {
    return dlclose(handle);
}

} // extern "C"
