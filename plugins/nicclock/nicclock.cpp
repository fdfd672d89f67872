// libnicclock: the time keeper on the PTP hardware clock of a network interface. This unit holds the
// keeper's one state object, its load-time setup and its own entry points; the exports that every
// keeper shares are keeper_skeleton.cpp's.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/timex.h>
#include <syslog.h>
#include <time.h>

#include "device.h"
#include "failure.h"
#include "initialization.h"
#include "keeper_common.h"
#include "keeper_skeleton.h"
#include "phc2sys.h"
#include "qverr/component.h"
#include "qvkrmtk.h"
#include "qvtime/interface_time.h"
#include "state.h"
#include "steps.h"

QVERR_DEFINE_COMPONENT("nicclock");

namespace nicclock {

// Defined ahead of loadTimeSetup in this unit, so it is constructed before locatePaths writes the
// phc2sys paths into it.
KeeperState state;

namespace {

void locatePaths(const KronelLocations& locations) {
    state.phc2sysPaths = locatePhc2sys(locations);
}

// Runs while the library is loaded. Without the paths the spawn fails later and says so.
struct LoadTimeSetup {
    LoadTimeSetup() { keeper::locateAtLoad(locatePaths, "Unable to locate phc2sys"); }
};
const LoadTimeSetup loadTimeSetup;

} // namespace

} // namespace nicclock

const char keeper::displayName[] = "NIC Clock";

// The shared exports get a reference to the same object that the functions here use, so both sides
// see one state.
keeper::CommonState& keeper::commonState() {
    return nicclock::state;
}

keeper::ClockCalls& keeper::clockCalls() {
    return nicclock::state.calls;
}

using namespace nicclock;

// Without a configuration text no clock is named, so this reports a failure and leaves the state
// as it was.
QVKRMTK_EXPORT void qvkrmtk_initialize(qverr_StatusRecord* status) {
    reportMissingInterface(status);
}

QVKRMTK_EXPORT void qvkrmtk_initializeWithPluginConfig(const char* config, qverr_StatusRecord* status) {
    initialize(config, status);
}

// The caller's time is written only after a successful read; on a failure it keeps its earlier
// value.
QVKRMTK_EXPORT void qvkrmtk_getTime(int64_t* time, qverr_StatusRecord* status) {
    Device device("qvkrmtk_getTime", status);
    if (!device.isOpen()) {
        return;
    }
    struct timespec now = {};
    int failed = device.run(
        [&now](clockid_t clock) { return state.calls.clockGettime(clock, &now) != 0 ? callFailed : 0; });
    // Device::open has already reported the failed lookup, so a second report here would only
    // repeat it.
    if (failed == lookupFailed) {
        return;
    }
    // errno still belongs to the clock call: if run closed a lost descriptor after its second try,
    // releaseKeptDevice restored the value.
    if (failed != 0) {
        logErrno(LOG_ERR, "Unable to get time. clock_gettime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return;
    }
    *time = qvtime::toNanoseconds(now);
    // Called last, so that an early return leaves the destructor silent about a failed close and
    // the operation's own error stands alone in the log.
    device.succeeded();
}

QVKRMTK_EXPORT void qvkrmtk_getCrossTimestamp(qvkrmtk_CrossTimestamp* reading, qverr_StatusRecord* status) {
    Device device("qvkrmtk_getCrossTimestamp", status);
    if (!device.isOpen()) {
        return;
    }
    const CrossTimestampCalls calls = {state.calls.ioctl.get(), state.calls.clockGettime.get()};
    // Filled in place of the caller's record, which therefore never receives a reading from a
    // failed attempt.
    qvkrmtk_CrossTimestamp taken = {};
    // device.fd() is asked inside the lambda, not before it: after a lost device run calls this
    // again, and the descriptor must then be the new one, matching the clock id passed in.
    int failed = device.run([&](clockid_t clock) {
        return readCrossTimestamp(calls, device.fd(), clock, state.crossTimestamp, &taken);
    });
    if (failed == lookupFailed) {
        return;
    }
    if (failed == crossTimestampCallFailed) {
        logErrno(LOG_ERR, "Unable to get a cross timestamp. clock_gettime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return;
    }
    if (failed == crossTimestampWentBack) {
        logErrno(LOG_ERR, "Unable to get a cross timestamp. CLOCK_REALTIME went back during the read. "
                          "errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return;
    }
    *reading = taken;
    device.succeeded();
}

QVKRMTK_EXPORT void qvkrmtk_snapTime(int64_t offset, qverr_StatusRecord* status) {
    Device device("qvkrmtk_snapTime", status);
    if (!device.isOpen()) {
        return;
    }
    // The result names the step that failed, which selects the log line below. A second attempt is
    // made only when the first failed on a lost device, and it applies the same offset to the
    // reopened one.
    int failed = device.run(
        [offset](clockid_t clock) { return stepClock(clock, offset, state.config.stepWithSetOffset); });
    if (failed == lookupFailed) {
        return;
    }
    if (failed == readFailed) {
        logErrno(LOG_ERR, "Unable to snap time. clock_gettime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return;
    }
    if (failed == setFailed) {
        logErrno(LOG_ERR, "Unable to snap time. clock_settime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return;
    }
    if (failed == adjustFailed) {
        logErrno(LOG_ERR, "Unable to snap time. clock_adjtime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return;
    }
    // Set only once the step has succeeded. initialize resets it to 0, and seeding from the system
    // clock there leaves it at 0.
    state.seeded = 1;
    device.succeeded();
}

// Answers from the remembered value without opening the device, so there is no failure to put in
// the status.
QVKRMTK_EXPORT void qvkrmtk_getCorrectionPerSecond(int32_t* correction, qverr_StatusRecord*) {
    *correction = state.currentCorrection;
}

QVKRMTK_EXPORT void qvkrmtk_setCorrectionPerSecond(int32_t correction, qverr_StatusRecord* status) {
    // The limit is the max_adj that initialisation read from the device. Checking it before the
    // device is opened means that a refused value causes no lookup, and the caller gets the
    // parameter error instead of the keeper's general one.
    if (keeper::exceedsMaximum(correction, state.maxCorrection)) {
        logErrno(LOG_ERR, "Timekeeper rate adjustment too high, unable to adjust. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qvapalerr_invalidParameter);
        return;
    }
    Device device("qvkrmtk_setCorrectionPerSecond", status);
    if (!device.isOpen()) {
        return;
    }
    struct timex adjustment;
    memset(&adjustment, 0, sizeof adjustment);
    adjustment.modes = ADJ_FREQUENCY;
    // The kernel counts freq in units of 2^-16 ppm, so 1 ppb is 65.536 units. A correction of 100
    // ppb gives 6553.6, which the cast cuts to 6553; a negative one is likewise cut towards zero.
    adjustment.freq = static_cast<long>(correction * keeper::freqUnitsPerPpb);
    // The kernel may write into the record; a retry starts from the same request.
    int failed = device.run([&adjustment](clockid_t clock) {
        struct timex request = adjustment;
        return state.calls.clockAdjtime(clock, &request) != 0 ? callFailed : 0;
    });
    if (failed == lookupFailed) {
        return;
    }
    if (failed != 0) {
        logErrno(LOG_ERR, "Unable to adjust rate. clock_adjtime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return;
    }
    // Remembered only after the kernel accepted the rate, so qvkrmtk_getCorrectionPerSecond keeps
    // giving the previous value after a failure.
    state.currentCorrection = correction;
    device.succeeded();
}

// A repeated call finds nothing to do: releasing sets the kept descriptor to -1, and stopPhc2sys
// resets the child's record.
QVKRMTK_EXPORT void qvkrmtk_finalize(void) {
    releaseKeptDevice("qvkrmtk_finalize", true);
    if (state.phc2sys.started()) {
        stopPhc2sys(state.phc2sys);
    }
}

QVKRMTK_EXPORT void _setClockAdjtimeFunc(qvkrmtk_ClockAdjtimeFn func) {
    state.calls.clockAdjtime.set(func);
}

// Takes effect at the next open; a descriptor that is already kept stays in use until it is
// released.
QVKRMTK_EXPORT void _setOpenFunc(qvkrmtk_OpenFn func) {
    state.calls.open.set(func);
}

QVKRMTK_EXPORT void _setIoctlFunc(qvkrmtk_IoctlFn func) {
    state.calls.ioctl.set(func);
}
