/*
 * Identifies one kernel clock, reads and writes it, and turns its figures into messages and into
 * commands for doing the same by hand. The KernelClock constructor settles which clock it is and,
 * for a PTP device, checks the device both before and after opening it. The other functions take
 * that object and reach the clock through id(), so ok() has to be true before they are called. A
 * ClockState from readClockState can go back to writeFrequency unchanged, as both keep the
 * kernel's own units.
 */
#include "clock_state.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timex.h>
#include <unistd.h>

#include "qvtime/interface_time.h"

namespace qvtk {

namespace {

using qvtime::nsPerSecond;
constexpr int readings = 16;

// Linux's encoding of a descriptor as a dynamic clock id: the inverted descriptor above three low
// bits that hold 3. Descriptor 3 gives -29. The shift is done on an unsigned value because the
// inverted number would be negative as an int.
clockid_t clockOfDescriptor(int fd) {
    return clockid_t((~unsigned(fd) << 3) | 3u);
}

std::string failed(const std::string& what, int error) {
    return what + ": " + strerror(error);
}

// The last element of a link's target ("ptp0" of "../../devices/.../ptp/ptp0"); "" when the link
// cannot be read.
std::string linkLeaf(const std::string& link) {
    char target[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for the one added below.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return "";
    }
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    return slash ? slash + 1 : target;
}

std::string decimalText(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

} // namespace

std::string ptpDeviceName(dev_t rdev, std::string* failure) {
    const std::string sys =
        "/sys/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    // The sysfs entry of a device number links to its device, and the subsystem link inside it to
    // the device's class. The class is compared by the last element of that link.
    const std::string subsystem = linkLeaf(sys + "/subsystem");
    if (subsystem != "ptp") {
        *failure = "character device " + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)) +
                   (subsystem.empty() ? " is not listed in " + sys
                                      : " belongs to the kernel's " + subsystem + " class") +
                   ", not to its ptp class";
        return "";
    }
    const std::string name = linkLeaf(sys);
    if (name.empty()) {
        *failure = "cannot read the link " + sys;
    }
    return name;
}

KernelClock::KernelClock() : system_(true), name_("CLOCK_REALTIME"), lockName_("CLOCK_REALTIME") {}

KernelClock::KernelClock(pid_t pid, int fd, dev_t rdev) : system_(false) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    name_ = "the device of descriptor " + std::to_string(fd);
    // What the descriptor holds is checked before qvtk opens it: opening some devices acts.
    struct stat status;
    // stat follows the /proc link to the file the process has open, without opening it here.
    if (stat(path.c_str(), &status) != 0) {
        failure_ = failed("stat " + path, errno);
        return;
    }
    if (!S_ISCHR(status.st_mode) || status.st_rdev != rdev) {
        failure_ = path + " is no longer the character device the keeper wrote";
        return;
    }
    lockName_ = ptpDeviceName(rdev, &failure_);
    if (lockName_.empty()) {
        return;
    }
    const std::string device = "/dev/" + lockName_;
    struct stat named;
    // The /dev path is used as the name only if it leads to this very device number; otherwise the
    // bare kernel name stands in, so a command never names another device.
    name_ = stat(device.c_str(), &named) == 0 && S_ISCHR(named.st_mode) && named.st_rdev == rdev ? device
                                                                                                 : lockName_;
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        failure_ = failed("open " + path + " (" + name_ + ")", errno);
        return;
    }
    // The process may have reused the descriptor number between stat and open, so the opened file
    // is checked again. On a mismatch fd_ stays set and the destructor closes it.
    if (fstat(fd_, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != rdev) {
        failure_ = path + " changed while qvtk opened it";
    }
}

KernelClock::~KernelClock() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Valid only while ok() is true: with fd_ still -1 the formula gives 3, which is the id of a
// different clock.
clockid_t KernelClock::id() const {
    return system_ ? CLOCK_REALTIME : clockOfDescriptor(fd_);
}

ClockState readClockState(const KernelClock& clock) {
    ClockState state;
    struct timex buffer = {};
    const int result = clock.system() ? adjtimex(&buffer) : clock_adjtime(clock.id(), &buffer);
    // Success returns the clock's state, which can be positive, so only a negative result is a
    // failure.
    if (result < 0) {
        state.frequencyFailure = failed(clock.system() ? "adjtimex" : "clock_adjtime", errno);
    } else {
        state.frequencyKnown = true;
        state.tick = clock.system() ? long(buffer.tick) : 0;
        state.freq = long(buffer.freq);
    }
    for (int i = 0; i < readings; ++i) {
        struct timespec before, at, after;
        clock_gettime(CLOCK_MONOTONIC_RAW, &before);
        const int read = clock_gettime(clock.id(), &at);
        clock_gettime(CLOCK_MONOTONIC_RAW, &after);
        if (read != 0) {
            state.timeFailure = failed("clock_gettime", errno);
            state.timeKnown = false;
            break;
        }
        const int64_t window = qvtime::toNanoseconds(after) - qvtime::toNanoseconds(before);
        // The narrower the window, the less the midpoint can be off: raw reads at 1000 and 1600
        // give raw 1300, at most 300 ns wrong. The first reading is taken whatever its window, and
        // a tie keeps the earlier one.
        if (!state.timeKnown || window < state.time.window) {
            state.time = {qvtime::toNanoseconds(at), qvtime::toNanoseconds(before) + window / 2, window};
            state.timeKnown = true;
        }
    }
    return state;
}

// frequencyKnown is not looked at, so a state whose frequency read failed must not be passed: its
// tick and freq are still 0.
std::string writeFrequency(const KernelClock& clock, const ClockState& state) {
    struct timex buffer = {};
    buffer.modes = ADJ_FREQUENCY;
    buffer.freq = state.freq;
    if (clock.system()) {
        buffer.modes |= ADJ_TICK;
        buffer.tick = state.tick;
        return adjtimex(&buffer) < 0 ? failed("adjtimex", errno) : "";
    }
    return clock_adjtime(clock.id(), &buffer) < 0 ? failed("clock_adjtime", errno) : "";
}

std::string stepClock(const KernelClock& clock, int64_t ns) {
    struct timex buffer = {};
    buffer.modes = ADJ_SETOFFSET | ADJ_NANO;
    // With ADJ_NANO tv_usec carries nanoseconds, and the kernel wants them non-negative even for a
    // backward step: -1 ns is -1 s plus 999999999 ns.
    const qvtime::Split offset = qvtime::splitFloored(ns);
    buffer.time.tv_sec = time_t(offset.seconds);
    buffer.time.tv_usec = offset.nanoseconds;
    if (clock_adjtime(clock.id(), &buffer) >= 0) {
        return "";
    }
    // Only these two errors lead to the read and set below; others, such as a missing permission,
    // are reported at once.
    if (errno != EINVAL && errno != EOPNOTSUPP) {
        return failed("clock_adjtime(ADJ_SETOFFSET)", errno);
    }
    struct timespec now;
    if (clock_gettime(clock.id(), &now) != 0) {
        return failed("clock_gettime", errno);
    }
    struct timespec set;
    if (!qvtime::toTimespec(qvtime::addOffset(qvtime::splitOf(now), ns), &set)) {
        return failed("the time to set", errno);
    }
    return clock_settime(clock.id(), &set) != 0 ? failed("clock_settime", errno) : "";
}

std::string frequencyText(long freq) {
    char text[64];
    // 65536 units are 1 ppm or 1000 ppb, hence 65.536 units to a ppb.
    snprintf(text, sizeof text, "%+.3f ppb", double(freq) / 65.536);
    return text;
}

std::string describeFrequency(const KernelClock& clock, long tick, long freq) {
    return (clock.system() ? "tick " + std::to_string(tick) + ", " : std::string()) + "freq " +
           std::to_string(freq) + " (" + frequencyText(freq) + ")";
}

std::string frequencyCommand(const KernelClock& clock, long tick, long freq) {
    if (clock.system()) {
        return "adjtimex -t " + std::to_string(tick) + " -f " + std::to_string(freq);
    }
    // phc_ctl takes ppb and writes (long)(ppb * 65.536): the shortest text that comes back as
    // freq, or one half a unit away from the boundary, which truncation cannot miss.
    std::string ppb;
    // For freq 1, "0" and "0.0" come back as 0, while "0.02" gives 1.31 and truncates to 1, so
    // "0.02" is taken.
    for (int decimals = 0; decimals <= 6 && ppb.empty(); ++decimals) {
        const std::string text = decimalText(double(freq) / 65.536, decimals);
        if (long(strtod(text.c_str(), nullptr) * 65.536) == freq) {
            ppb = text;
        }
    }
    if (ppb.empty()) {
        ppb = decimalText((double(freq) + (freq < 0 ? -0.5 : 0.5)) / 65.536, 6);
    }
    // The "--" ends option parsing, so a negative number is not taken for an option.
    return "phc_ctl " + clock.name() + " -- freq " + ppb;
}

std::string stepCommand(const KernelClock& clock, int64_t ns) {
    return "phc_ctl " + clock.name() + " -- adj " + secondsText(ns);
}

std::string secondsText(int64_t ns) {
    // Negating as unsigned also covers INT64_MIN, which has no positive int64_t. The sign is
    // printed apart because the whole seconds can be zero: -500000000 gives "-0.500000000".
    const uint64_t magnitude = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
    char text[48];
    snprintf(text, sizeof text, "%s%llu.%09llu", ns < 0 ? "-" : "",
             static_cast<unsigned long long>(magnitude / nsPerSecond),
             static_cast<unsigned long long>(magnitude % nsPerSecond));
    return text;
}

} // namespace qvtk
