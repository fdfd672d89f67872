// libsysclock: the time keeper on the Linux system clock (CLOCK_REALTIME). Reads and steps it
// with clock_gettime/clock_settime and slews it through the kernel's tick length and frequency
// offset with adjtimex. Failures are logged and raised as codes; no error data is attached. The
// exports that every keeper shares are keeper_skeleton.cpp's.
#include "keeper_common.h"
#include "keeper_skeleton.h"
#include "max_adjustment.h"
#include "qverr/component.h"
#include "qverr/status.h"
#include "qvkrmtk.h"
#include "qvtime/interface_time.h"
#include "state.h"
#include "step_settings.h"
#include "tick_mapping.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/timex.h>
#include <syslog.h>
#include <time.h>

QVERR_DEFINE_COMPONENT("sysclock");

namespace sysclock {

KeeperState state;

namespace {

constexpr unsigned rateModes = ADJ_TICK | ADJ_FREQUENCY;
static_assert(rateModes == 0x4002);

// Every path the keeper reads, from the one locations model of the load. The settings file is
// optional: without its path the keeper steps by reading and setting.
void locatePaths(const KronelLocations& locations) {
    state.etherCatConfigPath = locateEtherCatConfig(locations);
    state.stepSettingsPath = locateStepSettings(locations);
}

// Runs while the library is loaded. Without the paths the keeper keeps its built-in maximum.
struct LoadTimeSetup {
    LoadTimeSetup() { keeper::locateAtLoad(locatePaths, "unable to locate EtherCAT.json"); }
};
const LoadTimeSetup loadTimeSetup;

constexpr char adjtimexFailed[] = "adjtimex() call failed: errno: %d, \"%s\"";
constexpr char clockGettimeFailed[] = "clock_gettime() call failed: errno: %d, \"%s\"";
constexpr char clockSettimeFailed[] = "clock_settime() call failed: errno: %d, \"%s\"";
constexpr char correctionTooHigh[] = "Timekeeper rate adjustment too high, unable to adjust";

// Logs the failed call with errno, which must still be the call's, and raises -1.
void reportCallFailure(const char* message, qverr_StatusRecord* status) {
    const int error = errno;
    syslog(LOG_ERR, message, error, std::strerror(error));
    qverr_raise(status, qverr_codeKeeperFailed);
}

void reportAdjtimexFailure(qverr_StatusRecord* status) {
    reportCallFailure(adjtimexFailed, status);
}

timex zeroedTimex() {
    timex buffer;
    std::memset(&buffer, 0, sizeof(buffer));
    return buffer;
}

// The offset applied inside the kernel: nothing is lost between a read and a set.
void stepWithinTheKernel(int64_t offset, qverr_StatusRecord* status) {
    timex request;
    if (!keeper::setOffsetRequest(offset, &request) || state.calls.adjtimex(&request) == -1) {
        reportAdjtimexFailure(status);
        return;
    }
    state.seeded = 1;
}

} // namespace

} // namespace sysclock

const char keeper::displayName[] = "sysClock";

keeper::CommonState& keeper::commonState() {
    return sysclock::state;
}

keeper::ClockCalls& keeper::clockCalls() {
    return sysclock::state.calls;
}

using namespace sysclock;

QVKRMTK_EXPORT void qvkrmtk_initialize(qverr_StatusRecord* status) {
    timex nominal = zeroedTimex();
    nominal.modes = rateModes;
    nominal.tick = nominalTick;
    if (state.calls.adjtimex(&nominal) == -1) {
        reportAdjtimexFailure(status);
    }
    state.seeded = 0;
    applyMaxAdjustmentConfig(state.etherCatConfigPath, state.maxCorrection, status);
    state.stepWithSetOffset = readStepWithSetOffset(state.stepSettingsPath, status);
}

QVKRMTK_EXPORT void qvkrmtk_getTime(int64_t* time, qverr_StatusRecord* status) {
    timespec now{};
    if (state.calls.clockGettime(CLOCK_REALTIME, &now) != 0) {
        reportCallFailure(clockGettimeFailed, status);
        return;
    }
    *time = qvtime::toNanoseconds(now);
}

// The keeper's clock is the system clock: its one read is both clocks' at the same instant.
QVKRMTK_EXPORT void qvkrmtk_getCrossTimestamp(qvkrmtk_CrossTimestamp* reading, qverr_StatusRecord* status) {
    timespec now{};
    if (state.calls.clockGettime(CLOCK_REALTIME, &now) != 0) {
        reportCallFailure(clockGettimeFailed, status);
        return;
    }
    const int64_t time = qvtime::toNanoseconds(now);
    *reading = qvkrmtk_CrossTimestamp{time, time, time, qvkrmtk_crossTimestampSystemClock, 1};
}

QVKRMTK_EXPORT void qvkrmtk_snapTime(int64_t offset, qverr_StatusRecord* status) {
    if (state.stepWithSetOffset) {
        stepWithinTheKernel(offset, status);
        return;
    }
    // The division before the read: between the read and the set, every instruction (and on ARM
    // the first call of the C runtime's 64-bit division) is time the step loses.
    const qvtime::Split step = qvtime::splitTruncated(offset);
    timespec now{};
    if (state.calls.clockGettime(CLOCK_REALTIME, &now) != 0) {
        reportCallFailure(clockGettimeFailed, status);
        return;
    }
    // With a 32-bit time_t (the ARM build) a step can end beyond its range; the conversion refuses
    // it (EOVERFLOW, as the C library reports it) rather than set the clock decades away.
    timespec target{};
    if (!qvtime::toTimespec(qvtime::addSplit(qvtime::splitOf(now), step), &target) ||
        state.calls.clockSettime(CLOCK_REALTIME, &target) != 0) {
        reportCallFailure(clockSettimeFailed, status);
        return;
    }
    state.seeded = 1;
}

QVKRMTK_EXPORT void qvkrmtk_getCorrectionPerSecond(int32_t* correction, qverr_StatusRecord* status) {
    timex current = zeroedTimex(); // modes 0: read only
    if (state.calls.adjtimex(&current) == -1) {
        reportAdjtimexFailure(status);
    }
    *correction = correctionFromKernelRate(current.tick, current.freq);
}

QVKRMTK_EXPORT void qvkrmtk_setCorrectionPerSecond(int32_t correction, qverr_StatusRecord* status) {
    if (keeper::exceedsMaximum(correction, state.maxCorrection)) {
        syslog(LOG_ERR, correctionTooHigh);
        qverr_raise(status, qvapalerr_invalidParameter);
        return;
    }
    const KernelRate rate = kernelRateFromCorrection(correction);
    timex request = zeroedTimex();
    request.modes = rateModes;
    request.tick = rate.tick;
    request.freq = rate.freq;
    if (state.calls.adjtimex(&request) == -1) {
        reportAdjtimexFailure(status);
    }
}

QVKRMTK_EXPORT void qvkrmtk_finalize(void) {}

QVKRMTK_EXPORT void _setAdjtimexFunc(qvkrmtk_AdjtimexFn func) {
    state.calls.adjtimex.set(func);
}
