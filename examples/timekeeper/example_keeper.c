/* An example time keeper: a software clock that runs on CLOCK_MONOTONIC plus an offset of its own,
 * so it can be loaded and driven anywhere without touching a real clock. It shows what every keeper
 * does: export the interface with QVKRMTK_EXPORT (and nothing else: build with hidden visibility),
 * raise the caller's status record only by the precedence rule, and reach its clock only through a
 * hook that a test can replace.
 *
 * It is laid out as the kit's own keepers are (their frame, plugins/common/keeper_skeleton.h in the
 * kit's source, is C++ and internal to the kit, so it is not installed; the pattern is the same):
 * one table of the system calls, whose setters restore the C library's function when given null;
 * one state object instead of loose variables; the entry points as thin functions over both. A
 * keeper that needs paths of the service computes them all from one locations model while it is
 * loaded; this one needs none. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, also in a strict ISO C build */

#include <qvkrmtk.h>

#include <stddef.h>
#include <string.h>

#define NANOSECONDS_PER_SECOND 1000000000LL
#define MAX_CORRECTION 100000 /* parts per billion */

/* The system call table: every clock access goes through it. */
struct SystemCalls {
    qvkrmtk_ClockGettimeFn clockGettime;
};

/* The C library's own functions, which a null hook restores. */
static const struct SystemCalls cLibraryCalls = {clock_gettime};

/* The keeper's one state object. */
static struct {
    struct SystemCalls calls;
    int64_t offset;     /* added to the monotonic clock */
    int32_t correction; /* recorded, not applied: the example clock has no frequency */
    int32_t seeded;
} state = {{clock_gettime}, 0, 0, 0};

/* An error replaces success or a warning; an error already present stays. */
static void raiseStatus(qverr_StatusRecord* status, int32_t code) {
    if (status->code >= 0) {
        status->code = code;
    }
}

static int readClock(int64_t* time) {
    struct timespec now;
    if (state.calls.clockGettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    *time = (int64_t)now.tv_sec * NANOSECONDS_PER_SECOND + now.tv_nsec + state.offset;
    return 0;
}

QVKRMTK_EXPORT int32_t qvkrmtk_getAPIVersion(void) {
    return QVKRMTK_API_VERSION;
}

QVKRMTK_EXPORT void qvkrmtk_initialize(qverr_StatusRecord* status) {
    (void)status;
    state.seeded = 0;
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

/* The optional cross-timestamped read beside the interface: the keeper's clock between two reads of
 * CLOCK_REALTIME, so that a host sees the window in which it was read. A keeper whose clock offers a
 * better way (a PTP device's PTP_SYS_OFFSET_EXTENDED) uses that and names it in method. */
QVKRMTK_EXPORT void qvkrmtk_getCrossTimestamp(qvkrmtk_CrossTimestamp* reading, qverr_StatusRecord* status) {
    struct timespec before, after;
    int64_t now;
    if (state.calls.clockGettime(CLOCK_REALTIME, &before) != 0 || readClock(&now) != 0 ||
        state.calls.clockGettime(CLOCK_REALTIME, &after) != 0) {
        raiseStatus(status, -1);
        return;
    }
    const int64_t start = (int64_t)before.tv_sec * NANOSECONDS_PER_SECOND + before.tv_nsec;
    const int64_t end = (int64_t)after.tv_sec * NANOSECONDS_PER_SECOND + after.tv_nsec;
    if (end < start) {
        /* CLOCK_REALTIME was stepped back meanwhile: there is no window to give. */
        raiseStatus(status, -1);
        return;
    }
    reading->before = start;
    reading->time = now;
    reading->after = end;
    reading->method = qvkrmtk_crossTimestampBracket;
    reading->samples = 1;
}

QVKRMTK_EXPORT void qvkrmtk_snapTime(int64_t step, qverr_StatusRecord* status) {
    int64_t now;
    if (readClock(&now) != 0) {
        raiseStatus(status, -1);
        return;
    }
    state.offset += step;
    state.seeded = 1;
}

QVKRMTK_EXPORT void qvkrmtk_getCorrectionPerSecond(int32_t* value, qverr_StatusRecord* status) {
    (void)status;
    *value = state.correction;
}

QVKRMTK_EXPORT void qvkrmtk_setCorrectionPerSecond(int32_t value, qverr_StatusRecord* status) {
    if (value > MAX_CORRECTION || value < -MAX_CORRECTION) {
        raiseStatus(status, -52005); /* qvapalerr_invalidParameter */
        return;
    }
    state.correction = value;
}

QVKRMTK_EXPORT int32_t qvkrmtk_getMaxCorrectionPerSecond(void) {
    return MAX_CORRECTION;
}

QVKRMTK_EXPORT int32_t qvkrmtk_getMinCorrectionPerSecond(void) {
    return -MAX_CORRECTION;
}

QVKRMTK_EXPORT int32_t qvkrmtk_isSeeded(void) {
    return state.seeded;
}

QVKRMTK_EXPORT void qvkrmtk_finalize(void) {}

/* A null hook would crash the next call; it restores the C library's function instead. */
QVKRMTK_EXPORT void _setClockGettimeFunc(qvkrmtk_ClockGettimeFn func) {
    state.calls.clockGettime = func != NULL ? func : cLibraryCalls.clockGettime;
}
