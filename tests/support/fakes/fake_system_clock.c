/*
 * Simulates a settable clock and a kernel tick and frequency in plain memory. Each call on the
 * model first asks fails whether to refuse, and touches the clock's state only after that. The
 * static hooks bind the same calls to the one global clock, which holds tick 0 and time 0 until it
 * is reset.
 */
#include "fake_system_clock.h"

#include <errno.h>
#include <string.h>

qvfake_SystemClock qvfake_systemClock;

void qvfake_resetSystemClock(qvfake_SystemClock* clock) {
    memset(clock, 0, sizeof *clock);
    clock->kernelTick = 10000;
    clock->now.tv_sec = 100;
    clock->now.tv_nsec = 200000000;
}

/* Whether the call is to fail: sets errno and leaves the caller's data alone. */
static int fails(const qvfake_Failure* failure, int minusOneOnly) {
    /* adjtimex reports clock states as positive results, so there only -1 is a failure: a result
       of 5 still applies the record and is returned. The other two calls fail on every non-zero
       result. */
    const int failing = minusOneOnly ? failure->result == -1 : failure->result != 0;
    if (failing) {
        errno = failure->error;
    }
    return failing;
}

int qvfake_adjtimex(qvfake_SystemClock* clock, struct timex* buffer) {
    if (fails(&clock->adjtimexFailure, 1)) {
        return -1;
    }
    if (buffer->modes & ADJ_TICK) {
        clock->kernelTick = buffer->tick;
    }
    if (buffer->modes & ADJ_FREQUENCY) {
        clock->kernelFreq = buffer->freq;
    }
    /* Written back after the modes are applied, so a record with modes 0 is a plain read of the
       current state. */
    buffer->tick = clock->kernelTick;
    buffer->freq = clock->kernelFreq;
    return clock->adjtimexFailure.result;
}

int qvfake_clockGettime(qvfake_SystemClock* clock, clockid_t id, struct timespec* time) {
    (void)id;
    if (fails(&clock->gettimeFailure, 0)) {
        return clock->gettimeFailure.result;
    }
    *time = clock->now;
    return 0;
}

int qvfake_clockSettime(qvfake_SystemClock* clock, clockid_t id, const struct timespec* time) {
    (void)id;
    if (fails(&clock->settimeFailure, 0)) {
        return clock->settimeFailure.result;
    }
    clock->now = *time;
    return 0;
}

static int hookAdjtimex(struct timex* buffer) {
    return qvfake_adjtimex(&qvfake_systemClock, buffer);
}

static int hookGettime(clockid_t id, struct timespec* time) {
    return qvfake_clockGettime(&qvfake_systemClock, id, time);
}

static int hookSettime(clockid_t id, const struct timespec* time) {
    return qvfake_clockSettime(&qvfake_systemClock, id, time);
}

const qvkrmtk_Hooks qvfake_systemClockHooks = {hookGettime, hookSettime, NULL, NULL, NULL, hookAdjtimex};
