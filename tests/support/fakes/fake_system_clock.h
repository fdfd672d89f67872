/* The model of the tests' system clock: adjtimex on a simulated kernel tick and frequency,
 * clock_gettime and clock_settime on a set time, each able to fail as a test chooses. In C, without
 * allocation and without a record of the calls, so that the recording clock of fake_clock.h and the
 * allocation sweeps' C host (through qvfake_systemClockHooks) stand on the same model. Nothing here
 * reaches the real clock. */
#ifndef QVFAKES_FAKE_SYSTEM_CLOCK_H
#define QVFAKES_FAKE_SYSTEM_CLOCK_H

#include <sys/timex.h>
#include <time.h>

#include "qvkrmtk_exports.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qvfake_Failure {
    int result; /* what the call returns; 0 (or a clock state for adjtimex) is success */
    int error;  /* errno set when result is not 0 */
} qvfake_Failure;

typedef struct qvfake_SystemClock {
    /* adjtimex: applies ADJ_TICK and ADJ_FREQUENCY and writes the state back into the record,
     * returning adjtimexFailure.result (TIME_OK or another clock state); -1 fails with its error,
     * the record left alone. */
    qvfake_Failure adjtimexFailure;
    long kernelTick;
    long kernelFreq;
    /* clock_gettime answers now, clock_settime sets it; a result other than 0 fails the call. */
    qvfake_Failure gettimeFailure;
    struct timespec now;
    qvfake_Failure settimeFailure;
} qvfake_SystemClock;

/* The clock that qvfake_systemClockHooks answer for. */
extern qvfake_SystemClock qvfake_systemClock;

/* Tick 10000, frequency 0, the time at 100.2 s, every call succeeding. */
void qvfake_resetSystemClock(qvfake_SystemClock* clock);

int qvfake_adjtimex(qvfake_SystemClock* clock, struct timex* buffer);
int qvfake_clockGettime(qvfake_SystemClock* clock, clockid_t id, struct timespec* time);
int qvfake_clockSettime(qvfake_SystemClock* clock, clockid_t id, const struct timespec* time);

/* Hooks of the keeper's system call table answered by qvfake_systemClock: clock_gettime,
 * clock_settime and adjtimex (the others left null). */
extern const qvkrmtk_Hooks qvfake_systemClockHooks;

#ifdef __cplusplus
}
#endif

#endif
