// Whether a path names a PTP hardware clock, decided before anything opens it: opening a terminal
// makes it the daemon's controlling terminal, opening a watchdog arms it, and a symbolic link in a
// world-writable directory under /dev can lead to any file.
#ifndef NICCLOCK_DEVICE_CHECK_H
#define NICCLOCK_DEVICE_CHECK_H

#include <limits.h>

namespace nicclock {

enum class DeviceCheck {
    ptpClock,   // resolved holds the path to open
    unresolved, // the path or the file it leads to could not be examined; errno says why
    refused,    // no PTP clock; the refusal has been logged
};

// Resolves path through every symbolic link into resolved (PATH_MAX bytes) and accepts it only
// when it leads to a character device whose sysfs entry, /sys/dev/char/MAJOR:MINOR, belongs to
// the ptp class. Uses realpath, stat and readlink of the C library and opens nothing. A refusal
// is logged as one error line naming path, what it leads to and why, ending in errno ENODEV.
DeviceCheck checkPtpClock(const char* path, char* resolved);

} // namespace nicclock

#endif
