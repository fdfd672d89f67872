#include "device_check.h"

#include <errno.h>
#include <stdarg.h>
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

// The refusals say "No such device": there is none of the kind the keeper needs.
DeviceCheck refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
DeviceCheck refuse(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char reason[2 * PATH_MAX + 256];
    vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    syslog(LOG_ERR, "%s. errno: %d \"%s\"", reason, ENODEV, strerror(ENODEV));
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
    if (!S_ISCHR(info.st_mode)) {
        return refuse("Opening %s refused: %s is no character device, so no PTP clock", path, resolved);
    }
    char subsystem[PATH_MAX];
    if (!subsystemOf(info.st_rdev, subsystem, sizeof subsystem)) {
        return refuse("Opening %s refused: %s is the character device %u:%u, which has no subsystem in "
                      "sysfs, not a PTP clock",
                      path, resolved, major(info.st_rdev), minor(info.st_rdev));
    }
    if (strcmp(subsystem, ptpSubsystem) != 0) {
        return refuse("Opening %s refused: %s is the character device %u:%u of subsystem %s, not a PTP clock",
                      path, resolved, major(info.st_rdev), minor(info.st_rdev), subsystem);
    }
    return DeviceCheck::ptpClock;
}

} // namespace nicclock
