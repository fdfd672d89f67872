/* An example time keeper: a software clock that runs on CLOCK_MONOTONIC plus an offset of its own,
 * so it can be loaded and driven anywhere without touching a real clock. It shows what every keeper
 * does: export the interface with QVKRMTK_EXPORT (and nothing else: build with hidden visibility),
 * raise the caller's status record only by the precedence rule, and reach its clock only through a
 * hook that a test can replace. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, also in a strict ISO C build */

#include <qvkrmtk.h>

#include <string.h>

#define NANOSECONDS_PER_SECOND 1000000000LL
#define MAX_CORRECTION 100000 /* parts per billion */

static qvkrmtk_ClockGettimeFn clockGettimeFunc = clock_gettime;
static int64_t offset;     /* added to the monotonic clock */
static int32_t correction; /* recorded, not applied: the example clock has no frequency */
static int32_t seeded;

/* An error replaces success or a warning; an error already present stays. */
static void raiseStatus(qverr_StatusRecord* status, int32_t code) {
    if (status->code >= 0) {
        status->code = code;
    }
}

static int readClock(int64_t* time) {
    struct timespec now;
    if (clockGettimeFunc(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    *time = (int64_t)now.tv_sec * NANOSECONDS_PER_SECOND + now.tv_nsec + offset;
    return 0;
}

QVKRMTK_EXPORT int32_t qvkrmtk_getAPIVersion(void) {
    return QVKRMTK_API_VERSION;
}

QVKRMTK_EXPORT void qvkrmtk_initialize(qverr_StatusRecord* status) {
    (void)status;
    seeded = 0;
}

QVKRMTK_EXPORT void qvkrmtk_getName(char* name) {
    strcpy(name, "example");
}

QVKRMTK_EXPORT void qvkrmtk_getTime(int64_t* time, qverr_StatusRecord* status) {
    int64_t now;
    if (readClock(&now) != 0) {
        raiseStatus(status, -1);
        return;
    }
    *time = now;
}

QVKRMTK_EXPORT void qvkrmtk_snapTime(int64_t step, qverr_StatusRecord* status) {
    int64_t now;
    if (readClock(&now) != 0) {
        raiseStatus(status, -1);
        return;
    }
    offset += step;
    seeded = 1;
}

QVKRMTK_EXPORT void qvkrmtk_getCorrectionPerSecond(int32_t* value, qverr_StatusRecord* status) {
    (void)status;
    *value = correction;
}

QVKRMTK_EXPORT void qvkrmtk_setCorrectionPerSecond(int32_t value, qverr_StatusRecord* status) {
    if (value > MAX_CORRECTION || value < -MAX_CORRECTION) {
        raiseStatus(status, -52005); /* qvapalerr_invalidParameter */
        return;
    }
    correction = value;
}

QVKRMTK_EXPORT int32_t qvkrmtk_getMaxCorrectionPerSecond(void) {
    return MAX_CORRECTION;
}

QVKRMTK_EXPORT int32_t qvkrmtk_getMinCorrectionPerSecond(void) {
    return -MAX_CORRECTION;
}

QVKRMTK_EXPORT int32_t qvkrmtk_isSeeded(void) {
    return seeded;
}

QVKRMTK_EXPORT void qvkrmtk_finalize(void) {}

QVKRMTK_EXPORT void _setClockGettimeFunc(qvkrmtk_ClockGettimeFn func) {
    clockGettimeFunc = func;
}
