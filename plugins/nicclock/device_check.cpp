#include "device_check.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

namespace nicclock {
namespace {

// What sysfs names the subsystem of every PTP hardware clock: the link ends in class/ptp.
const char ptpSubsystem[] = "class/ptp";

// A refusal's errno is ENODEV, "No such device": there is none of the kind the keeper needs.
DeviceCheck refused() {
    errno = ENODEV;
    return DeviceCheck::refused;
}

// The last two components of the device's sysfs subsystem link ("class/tty", "class/ptp"), or
// false when the device has no entry there.
bool subsystemOf(dev_t device, char* subsystem, size_t size) {
    char entry[64];
    snprintf(entry, sizeof entry, "/sys/dev/char/%u:%u/subsystem", major(device), minor(device));
    char target[PATH_MAX];
    const ssize_t length = readlink(entry, target, sizeof target - 1);
    if (length <= 0) {
        return false;
    }
    target[length] = '\0';
    const char* last = strrchr(target, '/');
    const char* start = target;
    if (last != nullptr) {
        start = last;
        while (start > target && start[-1] != '/') {
            --start;
        }
    }
    snprintf(subsystem, size, "%s", start);
    return true;
}

} // namespace

DeviceCheck checkPtpClock(const char* path, char* resolved) {
    if (realpath(path, resolved) == nullptr) {
        return DeviceCheck::unresolved;
    }
    struct stat info;
    if (stat(resolved, &info) != 0) {
        return DeviceCheck::unresolved;
    }
    const char* const noDevice = strerror(ENODEV);
    if (!S_ISCHR(info.st_mode)) {
        syslog(LOG_ERR, "Opening %s refused: %s is no character device, so no PTP clock. errno: %d \"%s\"",
               path, resolved, ENODEV, noDevice);
        return refused();
    }
    const unsigned majorNumber = major(info.st_rdev);
    const unsigned minorNumber = minor(info.st_rdev);
    char subsystem[PATH_MAX];
    if (!subsystemOf(info.st_rdev, subsystem, sizeof subsystem)) {
        syslog(LOG_ERR,
               "Opening %s refused: %s is the character device %u:%u, which has no subsystem in sysfs, not a "
               "PTP clock. errno: %d \"%s\"",
               path, resolved, majorNumber, minorNumber, ENODEV, noDevice);
        return refused();
    }
    if (strcmp(subsystem, ptpSubsystem) != 0) {
        syslog(LOG_ERR,
               "Opening %s refused: %s is the character device %u:%u of subsystem %s, not a PTP "
               "clock. errno: %d \"%s\"",
               path, resolved, majorNumber, minorNumber, subsystem, ENODEV, noDevice);
        return refused();
    }
    return DeviceCheck::ptpClock;
}

} // namespace nicclock
