// What both time keepers share: the units of time and frequency, the kernel's request for a step
// by an offset, and the load-time lookup of the one path each needs. Internal to the keepers; the
// interface itself is qvkrmtk.h.
#ifndef KEEPER_COMMON_H
#define KEEPER_COMMON_H

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/timex.h>
#include <syslog.h>
#include <time.h>

#include <exception>
#include <limits>
#include <string>

namespace keeper {

// Times cross the interface as seconds x 1000000000 + nanoseconds.
constexpr int64_t nsPerSecond = 1000000000;

// The kernel's timex freq is parts per million scaled by 2^16: 65.536 units per part per billion
// (one nanosecond per second).
constexpr double freqUnitsPerPpb = 65.536;

// Fills request with a step by offset nanoseconds inside the kernel (ADJ_SETOFFSET | ADJ_NANO), which
// loses nothing between a read and a set. The kernel takes the nanoseconds in [0, 1 s) and the sign
// in the seconds. Returns false with errno EOVERFLOW when the seconds do not fit the C library's time_t.
inline bool setOffsetRequest(int64_t offset, timex* request) {
    int64_t seconds = offset / nsPerSecond;
    int64_t nanoseconds = offset - seconds * nsPerSecond;
    if (nanoseconds < 0) {
        seconds -= 1;
        nanoseconds += nsPerSecond;
    }
    if constexpr (sizeof(time_t) < sizeof(int64_t)) {
        if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) {
            errno = EOVERFLOW;
            return false;
        }
    }
    memset(request, 0, sizeof *request);
    request->modes = ADJ_SETOFFSET | ADJ_NANO;
    request->time.tv_sec = static_cast<time_t>(seconds);
    request->time.tv_usec = static_cast<decltype(request->time.tv_usec)>(nanoseconds);
    return true;
}

// Runs locate() from a static initialiser, where nothing may escape: an exception there would end
// the daemon inside dlopen. A failure is logged as "<failure>: <what>" and gives the empty path.
template <typename Locate> std::string locateAtLoad(Locate locate, const char* failure) {
    try {
        return locate();
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "%s: %s", failure, error.what());
    } catch (...) {
        syslog(LOG_ERR, "%s", failure);
    }
    return std::string();
}

} // namespace keeper

#endif
