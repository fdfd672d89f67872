#include "initialization.h"

#include <errno.h>
#include <linux/ptp_clock.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "config.h"
#include "device.h"
#include "failure.h"
#include "phc2sys.h"
#include "state.h"

namespace nicclock {

namespace {

const char operationName[] = "qvkrmtk_initialize_common";

// Logs why the configuration was refused, with errno as it stands, and reports -1.
void reportRefusal(const ConfigResult& result, const Config& config, qverr_StatusRecord* status) {
    const int err = errno;
    switch (result.error) {
    case ConfigError::none:
        return;
    case ConfigError::noClockName:
        reportMissingInterface(status);
        return;
    case ConfigError::interfaceTooLong:
        syslog(LOG_ERR,
               "Ethernet interface name of %zu characters is too long, at most %zu are allowed. errno: %d "
               "\"%s\"",
               result.refusedLength, sizeof config.interfaceName - 1, err, strerror(err));
        break;
    case ConfigError::bothClockNames:
        logErrno(LOG_ERR,
                 "Both interface and device are configured, only one of them may name the clock. errno: %d "
                 "\"%s\"");
        break;
    case ConfigError::devicePathTooLong:
        syslog(
            LOG_ERR,
            "PTP clock device path of %zu characters is too long, at most %zu are allowed. errno: %d \"%s\"",
            result.refusedLength, sizeof config.devicePath - 1, err, strerror(err));
        break;
    case ConfigError::notADevicePath:
        syslog(LOG_ERR, "PTP clock device path %s is not a path under /dev/. errno: %d \"%s\"",
               config.devicePath, err, strerror(err));
        break;
    }
    NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
}

// PTP_CLOCK_GETCAPS: the device's largest frequency adjustment becomes the maximum correction.
bool readCapabilities(const Device& device, qverr_StatusRecord* status) {
    struct ptp_clock_caps caps;
    memset(&caps, 0, sizeof caps);
    if (state.calls.ioctl(device.fd(), PTP_CLOCK_GETCAPS, &caps) != 0) {
        logErrno(LOG_ERR, "Device not a valid ptp clock source. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return false;
    }
    state.maxCorrection = caps.max_adj;
    return true;
}

// Sets the device to the system clock's time; the keeper still counts as not seeded.
bool seedFromSystemClock(const Device& device, qverr_StatusRecord* status) {
    struct timespec now = {};
    if (state.calls.clockGettime(CLOCK_REALTIME, &now) != 0) {
        logErrno(LOG_ERR,
                 "Unable to get time from the realtime clock. clock_gettime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return false;
    }
    if (state.calls.clockSettime(device.clock(), &now) != 0) {
        logErrno(LOG_ERR, "Unable to seed clock with OS time. clock_settime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return false;
    }
    return true;
}

// Reads the device's limit and, on request, seeds it; the device is closed before returning, unless
// it is kept.
void prepareDevice(qverr_StatusRecord* status) {
    Device device(operationName, status);
    if (!device.isOpen()) {
        return;
    }
    bool succeeded = readCapabilities(device, status);
    if (status->code >= 0 && state.config.seedWithOsTime) {
        succeeded = seedFromSystemClock(device, status);
    }
    if (succeeded) {
        device.succeeded();
    } else {
        device.release();
    }
}

// A new child replaces the earlier one, which would otherwise run on unstopped.
void restartPhc2sys() {
    if (state.phc2sys.started()) {
        stopPhc2sys(state.phc2sys);
    }
    // phc2sys takes a clock device's path as its source as readily as an interface name.
    state.phc2sys = startPhc2sys(state.phc2sysPaths, state.config.clockSource());
}

} // namespace

void reportMissingInterface(qverr_StatusRecord* status) {
    logErrno(LOG_ERR, "Ethernet interface was not specified. errno: %d \"%s\"");
    NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
}

void initialize(const char* text, qverr_StatusRecord* status) {
    Config config;
    const ConfigResult result = parseConfig(text, &config);
    if (result.error != ConfigError::none) {
        reportRefusal(result, config, status);
        return;
    }
    state.config = config;
    state.seeded = 0;
    // The configuration may name another device: the earlier one is closed before the lookup.
    releaseKeptDevice(operationName, true);
    state.crossTimestamp = CrossTimestampMemory{};
    prepareDevice(status);
    if (state.config.phc2sysEnable && status->code >= 0) {
        restartPhc2sys();
    }
}

} // namespace nicclock
