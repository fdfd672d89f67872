// What both time keepers share besides their skeleton (keeper_skeleton.h): the kernel's frequency
// unit and its request for a step by an offset. Internal to the keepers; the interface itself is
// qvkrmtk.h.
#ifndef KEEPER_COMMON_H
#define KEEPER_COMMON_H

#include <stdint.h>
#include <string.h>
#include <sys/timex.h>
#include <time.h>

#include "qvtime/interface_time.h"

namespace keeper {

// The kernel's timex freq is parts per million scaled by 2^16: 65.536 units per part per billion
// (one nanosecond per second).
constexpr double freqUnitsPerPpb = 65.536;

// Fills request with a step by offset nanoseconds inside the kernel (ADJ_SETOFFSET | ADJ_NANO), which
// loses nothing between a read and a set. The kernel takes the nanoseconds in [0, 1 s) and the sign
// in the seconds. Returns false with errno EOVERFLOW when the seconds do not fit the C library's time_t.
inline bool setOffsetRequest(int64_t offset, timex* request) {
    struct timespec step;
    if (!qvtime::toTimespec(qvtime::splitFloored(offset), &step)) {
        return false;
    }
    memset(request, 0, sizeof *request);
    request->modes = ADJ_SETOFFSET | ADJ_NANO;
    request->time.tv_sec = step.tv_sec;
    request->time.tv_usec = static_cast<decltype(request->time.tv_usec)>(step.tv_nsec);
    return true;
}

} // namespace keeper

#endif
