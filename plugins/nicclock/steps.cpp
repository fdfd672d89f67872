#include "steps.h"

#include <sys/timex.h>

#include "keeper_common.h"
#include "qvtime/interface_time.h"
#include "state.h"

namespace nicclock {

namespace {

// Reads the device and sets it to that time plus offset. The sum wraps in 64 bits and is split
// truncated toward zero, so a time beyond the range is handed on defined, and the kernel refuses it.
int stepByReadAndSet(clockid_t clock, int64_t offset) {
    struct timespec now = {};
    if (state.calls.clockGettime(clock, &now) != 0) {
        return readFailed;
    }
    struct timespec target = {};
    const int64_t time = qvtime::wrappingAdd(qvtime::toNanoseconds(now), offset);
    if (!qvtime::toTimespec(qvtime::splitTruncated(time), &target) ||
        state.calls.clockSettime(clock, &target) != 0) {
        return setFailed;
    }
    return stepDone;
}

// Shifts the device by offset inside the kernel, so that no time passes between a read and a set;
// seconds that the C library's time_t cannot hold fail as EOVERFLOW.
int stepBySetOffset(clockid_t clock, int64_t offset) {
    struct timex request;
    if (!keeper::setOffsetRequest(offset, &request) || state.calls.clockAdjtime(clock, &request) != 0) {
        return adjustFailed;
    }
    return stepDone;
}

} // namespace

int stepClock(clockid_t clock, int64_t offset, bool withSetOffset) {
    return withSetOffset ? stepBySetOffset(clock, offset) : stepByReadAndSet(clock, offset);
}

} // namespace nicclock
