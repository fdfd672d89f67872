/* Time keeper plug-in interface, version 3: the C functions that qvkrmd resolves by name in a
 * loaded time keeper, and the hook setters through which a keeper's clock calls can be replaced.
 *
 * Every function that can fail takes the caller's status record as its last argument and only
 * raises it (an error already present stays); nothing is thrown across this interface. Calls into
 * one keeper must not overlap. */
#ifndef QVKRMTK_H
#define QVKRMTK_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/timex.h>
#include <sys/types.h>
#include <time.h>

/* On 32-bit builds the hooks carry the 64-bit-time variants of struct timespec and struct timex, and
 * the hook setters take the C library's 64-bit-time functions (__clock_gettime64 and the rest, which
 * <time.h> and <sys/timex.h> select under _TIME_BITS=64): keeper and host must both be built with 64-bit
 * time, or every hooked call fails or misreads its arguments. */
#if defined(__GLIBC__) && defined(__TIMESIZE) && __TIMESIZE == 32 && !defined(__USE_TIME_BITS64)
#error "qvkrmtk.h: 32-bit builds need 64-bit time: compile with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The header stands on its own in strict ISO C too: <sys/types.h> gives clockid_t, which <time.h>
 * declares only for POSIX, and before C11 struct timespec needs a declaration at file scope, or the
 * hook types below would each name a struct of their own. */
struct timespec;

/* The status record as the daemon sees it; the same definition (and guard) as the core's. */
#ifndef QVERR_STATUS_RECORD_DEFINED
#define QVERR_STATUS_RECORD_DEFINED
typedef struct qverr_StatusRecord qverr_StatusRecord;

/* Resizes (n > capacity) or frees (n == 0) the record's buffer; false leaves the record unchanged. */
typedef bool (*qverr_ReallocFn)(qverr_StatusRecord* record, uint32_t newSize);

struct qverr_StatusRecord {
    int32_t code;                /* 0 success, < 0 error, > 0 warning */
    uint32_t capacity;           /* bytes at jsonBuffer, 0 when there is none */
    qverr_ReallocFn reallocJson; /* the only function that may resize or free jsonBuffer */
    char* jsonBuffer;            /* error-data document, or null */
};
#endif

#define QVKRMTK_API_VERSION 3

/* Marks a keeper's definitions of the functions below as exported. */
#define QVKRMTK_EXPORT __attribute__((visibility("default")))

/* Hooks: exactly the C library's signatures and result conventions. */
typedef int (*qvkrmtk_ClockGettimeFn)(clockid_t clockId, struct timespec* time);
typedef int (*qvkrmtk_ClockSettimeFn)(clockid_t clockId, const struct timespec* time);
typedef int (*qvkrmtk_ClockAdjtimeFn)(clockid_t clockId, struct timex* buffer);
typedef int (*qvkrmtk_OpenFn)(const char* path, int flags, ...);
typedef int (*qvkrmtk_IoctlFn)(int fd, unsigned long request, ...);
typedef int (*qvkrmtk_AdjtimexFn)(struct timex* buffer);

/* Interface version, QVKRMTK_API_VERSION; valid at any time. */
int32_t qvkrmtk_getAPIVersion(void);

/* Brings the keeper into its working state and resets the seeded flag; may be repeated. */
void qvkrmtk_initialize(qverr_StatusRecord* status);

/* As qvkrmtk_initialize, with the keeper's configuration object as NUL-terminated JSON text. Only
 * keepers that need configuration export it; a host calls it instead of qvkrmtk_initialize then. */
void qvkrmtk_initializeWithPluginConfig(const char* config, qverr_StatusRecord* status);

/* Copies the display name with its NUL; 16 bytes always suffice. */
void qvkrmtk_getName(char* name);

/* Current time of the keeper's clock in nanoseconds; *time is written only on success. */
void qvkrmtk_getTime(int64_t* time, qverr_StatusRecord* status);

/* Sets the clock to its current time plus offset nanoseconds; success sets the seeded flag. */
void qvkrmtk_snapTime(int64_t offset, qverr_StatusRecord* status);

/* The frequency correction in force, in nanoseconds per second (parts per billion). */
void qvkrmtk_getCorrectionPerSecond(int32_t* correction, qverr_StatusRecord* status);

/* Replaces the frequency correction; a magnitude above the maximum fails with -52005 and leaves
 * the clock untouched. */
void qvkrmtk_setCorrectionPerSecond(int32_t correction, qverr_StatusRecord* status);

/* The limits that qvkrmtk_setCorrectionPerSecond enforces: the maximum and its negation. */
int32_t qvkrmtk_getMaxCorrectionPerSecond(void);
int32_t qvkrmtk_getMinCorrectionPerSecond(void);

/* 1 once the clock was stepped successfully since the last initialisation, else 0. */
int32_t qvkrmtk_isSeeded(void);

/* Releases what initialisation started outside the process. */
void qvkrmtk_finalize(void);

/* Beside interface version 3: the cross-timestamped read, an optional export. QVKRMTK_API_VERSION
 * stays 3; a host resolves qvkrmtk_getCrossTimestamp by name and, where a keeper lacks it, reads
 * with qvkrmtk_getTime as before. */

/* How a cross-timestamped read was taken. */
typedef enum qvkrmtk_CrossTimestampMethod {
    /* The keeper's clock is CLOCK_REALTIME itself: one read, before = time = after. */
    qvkrmtk_crossTimestampSystemClock = 1,
    /* PTP_SYS_OFFSET_PRECISE: the device latched its clock and the system clock together (a
     * hardware cross-timestamp); before = after = the device's system time. */
    qvkrmtk_crossTimestampPrecise = 2,
    /* PTP_SYS_OFFSET_EXTENDED: the kernel read the system clock just before and just after each
     * of the device's readings; the narrowest of its samples. */
    qvkrmtk_crossTimestampExtended = 3,
    /* PTP_SYS_OFFSET: the device's readings interleaved with the system clock's; the narrowest. */
    qvkrmtk_crossTimestampOffset = 4,
    /* clock_gettime of the keeper's clock between two clock_gettime of CLOCK_REALTIME. */
    qvkrmtk_crossTimestampBracket = 5
} qvkrmtk_CrossTimestampMethod;

/* One reading of the keeper's clock with the system clock's around it. 32 bytes on every target. */
typedef struct qvkrmtk_CrossTimestamp {
    int64_t before;  /* CLOCK_REALTIME just before the keeper's clock was read, ns */
    int64_t time;    /* the keeper's clock, ns: the clock that qvkrmtk_getTime reads */
    int64_t after;   /* CLOCK_REALTIME just after, ns */
    int32_t method;  /* a qvkrmtk_CrossTimestampMethod */
    int32_t samples; /* readings the method took, of which this is the narrowest */
} qvkrmtk_CrossTimestamp;

/* Reads the keeper's clock together with CLOCK_REALTIME, the best way its clock offers. On success
 * before <= after, and the keeper's clock read time at an instant when CLOCK_REALTIME read within
 * [before, after]; the offset of the two clocks is time minus a point of that window. *reading is
 * written only on success. Fails as qvkrmtk_getTime does: -1 when a clock call failed (the NIC
 * clock keeper also -52024 and -52002 when its device cannot be looked up). Its clock calls go
 * through the keeper's hooks like every other. */
void qvkrmtk_getCrossTimestamp(qvkrmtk_CrossTimestamp* reading, qverr_StatusRecord* status);

/* Hook setters: every later call of the keeper uses the given function; passing the C library's
 * own function restores the default. A keeper exports only the setters of the calls it makes. */
void _setClockGettimeFunc(qvkrmtk_ClockGettimeFn func);
void _setClockSettimeFunc(qvkrmtk_ClockSettimeFn func);
void _setClockAdjtimeFunc(qvkrmtk_ClockAdjtimeFn func);
void _setOpenFunc(qvkrmtk_OpenFn func);
void _setIoctlFunc(qvkrmtk_IoctlFn func);
void _setAdjtimexFunc(qvkrmtk_AdjtimexFn func);

/* Pointer types of the exports, for a host that resolves them with dlsym. */
typedef int32_t (*qvkrmtk_GetAPIVersionFn)(void);
typedef void (*qvkrmtk_InitializeFn)(qverr_StatusRecord* status);
typedef void (*qvkrmtk_InitializeWithPluginConfigFn)(const char* config, qverr_StatusRecord* status);
typedef void (*qvkrmtk_GetNameFn)(char* name);
typedef void (*qvkrmtk_GetTimeFn)(int64_t* time, qverr_StatusRecord* status);
typedef void (*qvkrmtk_SnapTimeFn)(int64_t offset, qverr_StatusRecord* status);
typedef void (*qvkrmtk_GetCorrectionPerSecondFn)(int32_t* correction, qverr_StatusRecord* status);
typedef void (*qvkrmtk_SetCorrectionPerSecondFn)(int32_t correction, qverr_StatusRecord* status);
typedef int32_t (*qvkrmtk_GetLimitFn)(void);
typedef int32_t (*qvkrmtk_IsSeededFn)(void);
typedef void (*qvkrmtk_FinalizeFn)(void);
typedef void (*qvkrmtk_GetCrossTimestampFn)(qvkrmtk_CrossTimestamp* reading, qverr_StatusRecord* status);
typedef void (*qvkrmtk_SetClockGettimeFuncFn)(qvkrmtk_ClockGettimeFn func);
typedef void (*qvkrmtk_SetClockSettimeFuncFn)(qvkrmtk_ClockSettimeFn func);
typedef void (*qvkrmtk_SetClockAdjtimeFuncFn)(qvkrmtk_ClockAdjtimeFn func);
typedef void (*qvkrmtk_SetOpenFuncFn)(qvkrmtk_OpenFn func);
typedef void (*qvkrmtk_SetIoctlFuncFn)(qvkrmtk_IoctlFn func);
typedef void (*qvkrmtk_SetAdjtimexFuncFn)(qvkrmtk_AdjtimexFn func);

#ifdef __cplusplus
}
#endif

#endif
