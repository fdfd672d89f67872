// The interface header as a C compiler sees it: next to the core's status header, with every hook
// typedef initialised from the C library function it replaces (a mismatch fails the build).
#define _GNU_SOURCE
#include "qverr/status.h"
#include "qvkrmtk.h"

#include <fcntl.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/timex.h>
#include <time.h>

#include "header_c_check.h"

static const qvkrmtk_ClockGettimeFn gettimeHook = clock_gettime;
static const qvkrmtk_ClockSettimeFn settimeHook = clock_settime;
static const qvkrmtk_ClockAdjtimeFn adjtimeHook = clock_adjtime;
static const qvkrmtk_OpenFn openHook = open;
static const qvkrmtk_IoctlFn ioctlHook = ioctl;
static const qvkrmtk_AdjtimexFn adjtimexHook = adjtimex;

const size_t qvkrmtkCStatusLayout[qvkrmtkCStatusLayoutSize] = {
    sizeof(qverr_StatusRecord),
    _Alignof(qverr_StatusRecord),
    offsetof(qverr_StatusRecord, code),
    offsetof(qverr_StatusRecord, capacity),
    offsetof(qverr_StatusRecord, reallocJson),
    offsetof(qverr_StatusRecord, jsonBuffer),
};

int qvkrmtkCHooksAreLibc(void) {
    return gettimeHook == clock_gettime && settimeHook == clock_settime && adjtimeHook == clock_adjtime &&
           openHook == open && ioctlHook == ioctl && adjtimexHook == adjtimex;
}

int32_t qvkrmtkCApiVersion(void) {
    return QVKRMTK_API_VERSION;
}
