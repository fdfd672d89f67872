/*
 * Reads a device clock between two readings of the system clock, trying three kernel requests in
 * turn and falling back to plain clock_gettime calls. Each way of reading turns its answer into
 * nanosecond counts for start, device time and end; where a request returns several samples, the
 * one with the smallest window is kept. Refusals noted in the caller's memory record carry over to
 * later calls, so one record must stay with one device.
 */
#include "cross_timestamp.h"

#include <errno.h>
#include <linux/ptp_clock.h>
#include <string.h>

#include "qvtime/interface_time.h"

namespace nicclock {
namespace {

// The kernel's time stamp as one count, wrapping as the keeper's reads do (qvtime): a device
// holding garbage gives a wrong time, never undefined arithmetic.
int64_t nanosecondsOf(const ptp_clock_time& time) {
    // The seconds are multiplied as unsigned numbers because that product wraps, whereas signed
    // overflow would be undefined.
    return qvtime::wrappingAdd(
        static_cast<int64_t>(static_cast<uint64_t>(time.sec) * static_cast<uint64_t>(qvtime::nsPerSecond)),
        static_cast<int64_t>(time.nsec));
}

int64_t nanosecondsOf(const timespec& time) {
    return qvtime::toNanoseconds(time);
}

bool isUnsupported(int err) {
    return err == EOPNOTSUPP || err == ENOTTY;
}

// The narrowest sample so far.
class Narrowest {
public:
    explicit Narrowest(int32_t method) : method_(method) {}

    void offer(const ptp_clock_time& before, const ptp_clock_time& time, const ptp_clock_time& after) {
        const int64_t start = nanosecondsOf(before);
        const int64_t end = nanosecondsOf(after);
        int64_t window = 0;
        // The subtraction is checked because garbage counts of opposite sign can overflow it. A
        // start of 100 and an end of 130 give a window of 30; an end of 90 gives -10 and the
        // sample is dropped.
        if (__builtin_sub_overflow(end, start, &window) || window < 0) {
            return;
        }
        // The comparison is strict, so the earliest of equal windows stays: of 30, 20 and 20 the
        // second is kept. The sample count is left at 0 here and filled in by take.
        if (!found_ || window < window_) {
            best_ = qvkrmtk_CrossTimestamp{start, nanosecondsOf(time), end, method_, 0};
            window_ = window;
            found_ = true;
        }
    }

    bool take(int32_t samples, qvkrmtk_CrossTimestamp* reading) const {
        if (!found_) {
            return false;
        }
        *reading = best_;
        reading->samples = samples;
        return true;
    }

private:
    const int32_t method_;
    qvkrmtk_CrossTimestamp best_ = {};
    int64_t window_ = 0;
    bool found_ = false;
};

// The count of samples and the reserved fields, which the kernel reads; it fills the samples in,
// which are not zeroed first (a kilobyte at every read).
template <typename Request> void prepareRequest(Request& request) {
    request.n_samples = crossTimestampSamples;
    memset(request.rsv, 0, sizeof request.rsv);
}

// Issues request; false when it failed, and then marks it in *unsupported when the device does not
// know it.
bool ask(const CrossTimestampCalls& calls, int fd, unsigned long request, void* argument, bool* unsupported) {
    if (calls.ioctl(fd, request, argument) == 0) {
        return true;
    }
    // errno is examined straight after the failed call, before another call can overwrite it.
    if (isUnsupported(errno)) {
        *unsupported = true;
    }
    return false;
}

bool readPrecise(const CrossTimestampCalls& calls, int fd, CrossTimestampMemory& memory,
                 qvkrmtk_CrossTimestamp* reading) {
    ptp_sys_offset_precise answer;
    memset(&answer, 0, sizeof answer);
    if (!ask(calls, fd, PTP_SYS_OFFSET_PRECISE, &answer, &memory.noPrecise)) {
        return false;
    }
    // This answer carries a single system time, which serves as both start and end, so the window
    // is zero.
    const int64_t system = nanosecondsOf(answer.sys_realtime);
    *reading = qvkrmtk_CrossTimestamp{system, nanosecondsOf(answer.device), system,
                                      qvkrmtk_crossTimestampPrecise, 1};
    return true;
}

bool readExtended(const CrossTimestampCalls& calls, int fd, CrossTimestampMemory& memory,
                  qvkrmtk_CrossTimestamp* reading) {
    ptp_sys_offset_extended answer;
    prepareRequest(answer);
    if (!ask(calls, fd, PTP_SYS_OFFSET_EXTENDED, &answer, &memory.noExtended)) {
        return false;
    }
    Narrowest narrowest(qvkrmtk_crossTimestampExtended);
    for (unsigned i = 0; i < crossTimestampSamples; ++i) {
        narrowest.offer(answer.ts[i][0], answer.ts[i][1], answer.ts[i][2]);
    }
    // When every sample was dropped this returns false without marking the request unsupported,
    // and the caller goes on to the next way of reading.
    return narrowest.take(crossTimestampSamples, reading);
}

// The kernel's answer interleaves the system clock and the device: system, device, system, ...
bool readOffset(const CrossTimestampCalls& calls, int fd, CrossTimestampMemory& memory,
                qvkrmtk_CrossTimestamp* reading) {
    ptp_sys_offset answer;
    prepareRequest(answer);
    if (!ask(calls, fd, PTP_SYS_OFFSET, &answer, &memory.noOffset)) {
        return false;
    }
    Narrowest narrowest(qvkrmtk_crossTimestampOffset);
    for (unsigned i = 0; i < crossTimestampSamples; ++i) {
        // Neighbouring samples share a system reading: sample 0 uses entries 0, 1 and 2, sample 1
        // uses 2, 3 and 4, and the last, sample 4, ends at entry 10.
        narrowest.offer(answer.ts[2 * i], answer.ts[2 * i + 1], answer.ts[2 * i + 2]);
    }
    return narrowest.take(crossTimestampSamples, reading);
}

CrossTimestampResult readBracket(const CrossTimestampCalls& calls, clockid_t clock,
                                 qvkrmtk_CrossTimestamp* reading) {
    timespec before = {}, time = {}, after = {};
    // The || operators run the calls from left to right, which puts the device's reading between
    // the two system readings, and stop at the first failure so that its errno survives.
    if (calls.clockGettime(CLOCK_REALTIME, &before) != 0 || calls.clockGettime(clock, &time) != 0 ||
        calls.clockGettime(CLOCK_REALTIME, &after) != 0) {
        return crossTimestampCallFailed;
    }
    const int64_t start = nanosecondsOf(before);
    const int64_t end = nanosecondsOf(after);
    if (end < start) {
        return crossTimestampWentBack;
    }
    *reading = qvkrmtk_CrossTimestamp{start, nanosecondsOf(time), end, qvkrmtk_crossTimestampBracket, 1};
    return crossTimestampRead;
}

} // namespace

CrossTimestampResult readCrossTimestamp(const CrossTimestampCalls& calls, int fd, clockid_t clock,
                                        CrossTimestampMemory& memory, qvkrmtk_CrossTimestamp* reading) {
    // Each flag is tested before its request is issued, and the first success ends the chain.
    if ((!memory.noPrecise && readPrecise(calls, fd, memory, reading)) ||
        (!memory.noExtended && readExtended(calls, fd, memory, reading)) ||
        (!memory.noOffset && readOffset(calls, fd, memory, reading))) {
        return crossTimestampRead;
    }
    return readBracket(calls, clock, reading);
}

} // namespace nicclock
