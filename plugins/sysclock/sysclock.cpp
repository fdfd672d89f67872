// libsysclock: the time keeper on the Linux system clock (CLOCK_REALTIME). Reads and steps it
// with clock_gettime/clock_settime and slews it through the kernel's tick length and frequency
// offset with adjtimex. Failures are logged and raised as codes; no error data is attached.
#include "keeper_common.h"
#include "max_adjustment.h"
#include "qverr/component.h"
#include "qverr/status.h"
#include "qvkrmtk.h"
#include "qvsysq/load_time.h"
#include "step_settings.h"
#include "tick_mapping.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <sys/timex.h>
#include <syslog.h>
#include <time.h>

QVERR_DEFINE_COMPONENT("sysclock");

namespace sysclock {

namespace {

using keeper::nsPerSecond;

constexpr int32_t builtInMaxCorrection = 500000;
constexpr unsigned rateModes = ADJ_TICK | ADJ_FREQUENCY;
static_assert(rateModes == 0x4002);

// Every clock access goes through this table, so that a test can replace any call.
struct SystemCallTable {
    qvkrmtk_ClockGettimeFn clockGettimeFunc = &::clock_gettime;
    qvkrmtk_ClockSettimeFn clockSettimeFunc = &::clock_settime;
    qvkrmtk_AdjtimexFn adjtimexFunc = &::adjtimex;
};
// The C library's own functions, which a null hook restores.
const SystemCallTable cLibraryCalls;

int32_t maxCorrection = builtInMaxCorrection;
int32_t seeded = 0;
std::string etherCatConfigPath;
std::string stepSettingsPath;
bool stepWithSetOffset = false; // from the settings file of the last initialisation
SystemCallTable systemCallTable;

// Runs while the library is loaded: the path first, whose locations model builds the
// standard-directory table on its way, then the table build that every deliverable makes.
// Without a path the keeper keeps its built-in maximum.
struct LoadTimeSetup {
    LoadTimeSetup() {
        etherCatConfigPath = keeper::locateAtLoad(locateEtherCatConfig, "unable to locate EtherCAT.json");
        // The settings file is optional: without its path the keeper steps by reading and setting.
        try {
            stepSettingsPath = locateStepSettings();
        } catch (...) {
        }
        qvsysq::buildTableAtLoad();
    }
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

// With a 32-bit time_t (the ARM build) a step can end beyond its range; converting would wrap
// and set the clock decades away from the target.
bool fitsTimeT(int64_t seconds) {
    if constexpr (sizeof(time_t) < sizeof(int64_t)) {
        return seconds >= std::numeric_limits<time_t>::min() && seconds <= std::numeric_limits<time_t>::max();
    }
    return true;
}

timex zeroedTimex() {
    timex buffer;
    std::memset(&buffer, 0, sizeof(buffer));
    return buffer;
}

// The offset applied inside the kernel: nothing is lost between a read and a set.
void stepWithinTheKernel(int64_t offset, qverr_StatusRecord* status) {
    timex request;
    if (!keeper::setOffsetRequest(offset, &request) || systemCallTable.adjtimexFunc(&request) == -1) {
        reportAdjtimexFailure(status);
        return;
    }
    seeded = 1;
}

} // namespace

} // namespace sysclock

using namespace sysclock;

QVKRMTK_EXPORT int32_t qvkrmtk_getAPIVersion(void) {
    return QVKRMTK_API_VERSION;
}

QVKRMTK_EXPORT void qvkrmtk_initialize(qverr_StatusRecord* status) {
    timex nominal = zeroedTimex();
    nominal.modes = rateModes;
    nominal.tick = nominalTick;
    if (systemCallTable.adjtimexFunc(&nominal) == -1) {
        reportAdjtimexFailure(status);
    }
    seeded = 0;
    applyMaxAdjustmentConfig(etherCatConfigPath, maxCorrection, status);
    stepWithSetOffset = readStepWithSetOffset(stepSettingsPath, status);
}

QVKRMTK_EXPORT void qvkrmtk_getName(char* name) {
    std::memcpy(name, "sysClock", sizeof("sysClock"));
}

QVKRMTK_EXPORT void qvkrmtk_getTime(int64_t* time, qverr_StatusRecord* status) {
    timespec now{};
    if (systemCallTable.clockGettimeFunc(CLOCK_REALTIME, &now) != 0) {
        reportCallFailure(clockGettimeFailed, status);
        return;
    }
    *time = static_cast<int64_t>(now.tv_sec) * nsPerSecond + now.tv_nsec;
}

QVKRMTK_EXPORT void qvkrmtk_snapTime(int64_t offset, qverr_StatusRecord* status) {
    if (stepWithSetOffset) {
        stepWithinTheKernel(offset, status);
        return;
    }
    const int64_t seconds = offset / nsPerSecond;
    const int64_t nanoseconds = offset - seconds * nsPerSecond;
    timespec now{};
    if (systemCallTable.clockGettimeFunc(CLOCK_REALTIME, &now) != 0) {
        reportCallFailure(clockGettimeFailed, status);
        return;
    }
    int64_t targetSeconds = static_cast<int64_t>(now.tv_sec) + seconds;
    int64_t targetNanoseconds = static_cast<int64_t>(now.tv_nsec) + nanoseconds;
    if (targetNanoseconds >= nsPerSecond) {
        targetSeconds += 1;
        targetNanoseconds -= nsPerSecond;
    } else if (targetNanoseconds < 0) {
        targetSeconds -= 1;
        targetNanoseconds += nsPerSecond;
    }
    if (!fitsTimeT(targetSeconds)) {
        errno = EOVERFLOW; // what the C library reports for a time its time_t cannot hold
        reportCallFailure(clockSettimeFailed, status);
        return;
    }
    timespec target{};
    target.tv_sec = static_cast<time_t>(targetSeconds);
    target.tv_nsec = static_cast<long>(targetNanoseconds);
    if (systemCallTable.clockSettimeFunc(CLOCK_REALTIME, &target) != 0) {
        reportCallFailure(clockSettimeFailed, status);
        return;
    }
    seeded = 1;
}

QVKRMTK_EXPORT void qvkrmtk_getCorrectionPerSecond(int32_t* correction, qverr_StatusRecord* status) {
    timex current = zeroedTimex(); // modes 0: read only
    if (systemCallTable.adjtimexFunc(&current) == -1) {
        reportAdjtimexFailure(status);
    }
    *correction = correctionFromKernelRate(current.tick, current.freq);
}

QVKRMTK_EXPORT void qvkrmtk_setCorrectionPerSecond(int32_t correction, qverr_StatusRecord* status) {
    // In 64 bits: the magnitude of INT32_MIN has no int32.
    if (std::llabs(static_cast<long long>(correction)) > maxCorrection) {
        syslog(LOG_ERR, correctionTooHigh);
        qverr_raise(status, qvapalerr_invalidParameter);
        return;
    }
    const KernelRate rate = kernelRateFromCorrection(correction);
    timex request = zeroedTimex();
    request.modes = rateModes;
    request.tick = rate.tick;
    request.freq = rate.freq;
    if (systemCallTable.adjtimexFunc(&request) == -1) {
        reportAdjtimexFailure(status);
    }
}

QVKRMTK_EXPORT int32_t qvkrmtk_getMaxCorrectionPerSecond(void) {
    return maxCorrection;
}

QVKRMTK_EXPORT int32_t qvkrmtk_getMinCorrectionPerSecond(void) {
    // A configured maximum of INT32_MIN has no int32 negation; the nearest value stands for it.
    if (maxCorrection == std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::max();
    }
    return -maxCorrection;
}

QVKRMTK_EXPORT int32_t qvkrmtk_isSeeded(void) {
    return seeded;
}

QVKRMTK_EXPORT void qvkrmtk_finalize(void) {}

// A null hook would crash the next call; it restores the C library's function instead.
QVKRMTK_EXPORT void _setClockGettimeFunc(qvkrmtk_ClockGettimeFn func) {
    systemCallTable.clockGettimeFunc = func != nullptr ? func : cLibraryCalls.clockGettimeFunc;
}

QVKRMTK_EXPORT void _setClockSettimeFunc(qvkrmtk_ClockSettimeFn func) {
    systemCallTable.clockSettimeFunc = func != nullptr ? func : cLibraryCalls.clockSettimeFunc;
}

QVKRMTK_EXPORT void _setAdjtimexFunc(qvkrmtk_AdjtimexFn func) {
    systemCallTable.adjtimexFunc = func != nullptr ? func : cLibraryCalls.adjtimexFunc;
}
