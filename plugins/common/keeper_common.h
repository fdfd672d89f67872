// What both time keepers share: the units of time and frequency, and the load-time lookup of the
// one path each needs. Internal to the keepers; the interface itself is qvkrmtk.h.
#ifndef KEEPER_COMMON_H
#define KEEPER_COMMON_H

#include <stdint.h>
#include <syslog.h>

#include <exception>
#include <string>

namespace keeper {

// Times cross the interface as seconds x 1000000000 + nanoseconds.
constexpr int64_t nsPerSecond = 1000000000;

// The kernel's timex freq is parts per million scaled by 2^16: 65.536 units per part per billion
// (one nanosecond per second).
constexpr double freqUnitsPerPpb = 65.536;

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
