/* A daemon compiled as strict ISO C, without feature macros: the interface header alone must
 * declare everything it uses, and its hook types must take the same struct timespec as the
 * daemon's own functions. Compiled by a test with -pedantic-errors -Werror. */
#include "qvkrmtk.h"

/* The daemon's own code sees the struct at file scope. */
struct timespec;

static int readTime(clockid_t clockId, struct timespec* time) {
    (void)clockId;
    (void)time;
    return 0;
}

static int setTime(clockid_t clockId, const struct timespec* time) {
    (void)clockId;
    (void)time;
    return 0;
}

static int readRate(struct timex* buffer) {
    return buffer->modes == 0 ? 0 : -1;
}

qvkrmtk_ClockGettimeFn strictGettimeHook = readTime;
qvkrmtk_ClockSettimeFn strictSettimeHook = setTime;
qvkrmtk_AdjtimexFn strictAdjtimexHook = readRate;
qvkrmtk_GetAPIVersionFn strictVersion = qvkrmtk_getAPIVersion;

int strictStatusCode(const qverr_StatusRecord* status) {
    return status->code;
}
