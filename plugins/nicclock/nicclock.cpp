// libnicclock: the time keeper on the PTP hardware clock of a network interface.
#include <errno.h>
#include <fcntl.h>
#include <linux/ptp_clock.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/timex.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "failure.h"
#include "jsonz/reader.h"
#include "keeper_common.h"
#include "phc.h"
#include "phc2sys.h"
#include "qverr/component.h"
#include "qvkrmtk.h"
#include "qvsysq/load_time.h"

QVERR_DEFINE_COMPONENT("nicclock");

namespace nicclock {

namespace {

using keeper::nsPerSecond;

const char displayName[] = "NIC Clock";

// Every clock access goes through this table, so that a test can replace any call; the socket
// query that finds the device and the closing of descriptors use the C library directly.
struct SystemCallTable {
    qvkrmtk_ClockGettimeFn clockGettimeFunc = &::clock_gettime;
    qvkrmtk_ClockSettimeFn clockSettimeFunc = &::clock_settime;
    qvkrmtk_ClockAdjtimeFn clockAdjtimeFunc = &::clock_adjtime;
    qvkrmtk_OpenFn openFunc = &::open;
    qvkrmtk_IoctlFn ioctlFunc = &::ioctl;
};
// The C library's own functions, which a null hook restores.
const SystemCallTable cLibraryCalls;

// The kernel takes at most 15 characters; the field leaves room for a few more, which only
// phc2sys sees in full.
char interfaceName[20];
// The clock device named by path in the configuration ("device"), for clocks without a network
// interface; empty when the interface's clock is looked up.
char devicePath[128];
const char devicePrefix[] = "/dev/";
bool phc2sysEnabled = false;
// stepWithSetOffset of the last initialisation: steps are applied inside the kernel.
bool stepWithSetOffset = false;
int32_t seeded = 0;
int32_t maxCorrection = 0;
int32_t currentCorrection = 0;
std::string phc2sysPath;
Phc2sysChild phc2sys;
SystemCallTable systemCallTable;

// Runs while the library is loaded: the directory table first, then the path that needs it.
// Without the path the spawn fails later and says so.
struct LoadTimeSetup {
    LoadTimeSetup() {
        qvsysq::buildTableAtLoad();
        phc2sysPath = keeper::locateAtLoad(locatePhc2sys, "Unable to locate phc2sys");
    }
};
const LoadTimeSetup loadTimeSetup;

// Seconds and nanoseconds as one count, wrapping instead of overflowing: a time outside the
// 64-bit range turns into one the kernel refuses.
int64_t toNanoseconds(const struct timespec& time, int64_t offset = 0) {
    uint64_t sum = static_cast<uint64_t>(time.tv_sec) * nsPerSecond + static_cast<uint64_t>(time.tv_nsec) +
                   static_cast<uint64_t>(offset);
    return static_cast<int64_t>(sum);
}

struct timespec fromNanoseconds(int64_t t) {
    struct timespec time = {};
    time.tv_sec = static_cast<time_t>(t / nsPerSecond);
    time.tv_nsec = static_cast<long>(t - (t / nsPerSecond) * nsPerSecond);
    return time;
}

void logErrno(int priority, const char* format) {
    int err = errno;
    syslog(priority, format, err, strerror(err));
}

// With keepDeviceOpen the descriptor opened by initialisation (or by the first operation after
// it) serves every later call until finalisation or re-initialisation; otherwise each operation
// looks the device up, opens it and closes it.
bool keepDeviceOpen = false;
PhcHandle keptDevice = {-1, 0};

// The errors of a descriptor whose device went away: the NIC was unbound or reset.
bool isLostDevice(int err) {
    return err == ENODEV || err == ENXIO;
}

// Closes the kept descriptor, if any; errno is left as it was, for the caller's own log line.
void releaseKeptDevice(const char* operation, bool succeeded) {
    if (keptDevice.fd < 0) {
        return;
    }
    int err = errno;
    closePhc(keptDevice, operation, succeeded);
    keptDevice = PhcHandle{-1, 0};
    errno = err;
}

// What the work of Device::run gives when its one call failed, and what run gives when the device
// had gone and could not be opened again (then already reported).
constexpr int callFailed = 1;
constexpr int lookupFailed = -1;

// The clock device for one operation: the kept descriptor, or one opened for the operation. A
// failed open is reported with -1 (which changes nothing after the lookup's own -52024 or
// -52002). A descriptor opened for the operation alone is closed at the end, its failed close
// logged (naming the operation) only once the operation has called succeeded().
class Device {
public:
    Device(const char* operation, qverr_StatusRecord* status) : operation_(operation), status_(status) {
        if (keepDeviceOpen && keptDevice.fd >= 0 && status->code >= 0) {
            phc_ = keptDevice;
            kept_ = true;
            return;
        }
        open();
    }
    ~Device() {
        if (!kept_ && phc_.fd >= 0) {
            closePhc(phc_, operation_, succeeded_);
        }
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool isOpen() const { return phc_.fd >= 0; }
    int fd() const { return phc_.fd; }
    clockid_t clock() const { return phc_.clock; }
    void succeeded() { succeeded_ = true; }
    // A failed initialisation keeps nothing: the device it could not use is closed.
    void release() {
        if (kept_) {
            releaseKeptDevice(operation_, false);
            kept_ = false;
            phc_ = PhcHandle{-1, 0};
        }
    }

    // Runs work(clock id), which gives 0 or a non-zero number naming its failed call, with errno
    // set. When a kept descriptor fails because its device has gone, it is closed, the device is
    // looked up again and work runs once more on the new descriptor. Gives lookupFailed when
    // that lookup failed; it is then reported.
    template <typename Work> int run(Work work) {
        int failed = work(phc_.clock);
        if (failed == 0 || !kept_ || !isLostDevice(errno)) {
            return failed;
        }
        logErrno(LOG_WARNING, "PTP clock device lost, looking it up again. errno: %d \"%s\"");
        release();
        if (!open()) {
            return lookupFailed;
        }
        failed = work(phc_.clock);
        if (failed != 0 && isLostDevice(errno)) {
            release();
        }
        return failed;
    }

private:
    bool open() {
        // A kept descriptor is not handed on to phc2sys or to any other program the host starts.
        const int extraFlags = keepDeviceOpen ? O_CLOEXEC : 0;
        if (devicePath[0] == '\0') {
            phc_ = openPhc(interfaceName, systemCallTable.openFunc, extraFlags, status_);
        } else if (status_->code >= 0) {
            phc_ = openPhcPath(devicePath, systemCallTable.openFunc, extraFlags);
        } else {
            // A named device has no lookup that an error in the status could skip: it is left alone.
            phc_ = PhcHandle{-1, 0};
        }
        if (phc_.fd < 0) {
            NICCLOCK_REPORT(status_, qverr_codeKeeperFailed);
            return false;
        }
        if (keepDeviceOpen && status_->code >= 0) {
            keptDevice = phc_;
            kept_ = true;
        }
        return true;
    }

    PhcHandle phc_ = {-1, 0};
    const char* const operation_;
    qverr_StatusRecord* const status_;
    bool kept_ = false;
    bool succeeded_ = false;
};

// PTP_CLOCK_GETCAPS: the device's largest frequency adjustment becomes the maximum correction.
bool readCapabilities(const Device& device, qverr_StatusRecord* status) {
    struct ptp_clock_caps caps;
    memset(&caps, 0, sizeof caps);
    if (systemCallTable.ioctlFunc(device.fd(), PTP_CLOCK_GETCAPS, &caps) != 0) {
        logErrno(LOG_ERR, "Device not a valid ptp clock source. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return false;
    }
    maxCorrection = caps.max_adj;
    return true;
}

// Sets the device to the system clock's time; the keeper still counts as not seeded.
bool seedFromSystemClock(const Device& device, qverr_StatusRecord* status) {
    struct timespec now = {};
    if (systemCallTable.clockGettimeFunc(CLOCK_REALTIME, &now) != 0) {
        logErrno(LOG_ERR,
                 "Unable to get time from the realtime clock. clock_gettime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return false;
    }
    if (systemCallTable.clockSettimeFunc(device.clock(), &now) != 0) {
        logErrno(LOG_ERR, "Unable to seed clock with OS time. clock_settime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return false;
    }
    return true;
}

// Reads the device's limit and, on request, seeds it; the device is closed before returning.
void prepareDevice(bool seedWithOsTime, qverr_StatusRecord* status) {
    Device device("qvkrmtk_initialize_common", status);
    if (!device.isOpen()) {
        return;
    }
    bool succeeded = readCapabilities(device, status);
    if (status->code >= 0 && seedWithOsTime) {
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
    if (phc2sys.started()) {
        stopPhc2sys(phc2sys);
    }
    // phc2sys takes a clock device's path as its source as readily as an interface name.
    phc2sys = startPhc2sys(phc2sysPath.c_str(), devicePath[0] != '\0' ? devicePath : interfaceName);
}

bool reportMissingInterface(qverr_StatusRecord* status) {
    logErrno(LOG_ERR, "Ethernet interface was not specified. errno: %d \"%s\"");
    NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
    return false;
}

// Stores the configured name; an absent one (or no string) is reported as missing. A name that
// does not fit interfaceName is refused rather than cut: a cut name could select another
// interface's clock.
bool takeInterfaceName(const char* name, size_t length, qverr_StatusRecord* status) {
    if (name[0] == '\0') {
        return reportMissingInterface(status);
    }
    if (length >= sizeof interfaceName) {
        int err = errno;
        syslog(LOG_ERR,
               "Ethernet interface name of %zu characters is too long, at most %zu are allowed. errno: %d "
               "\"%s\"",
               length, sizeof interfaceName - 1, err, strerror(err));
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return false;
    }
    memcpy(interfaceName, name, length);
    interfaceName[length] = '\0';
    devicePath[0] = '\0';
    return true;
}

// Whether path (length characters, not NUL-terminated) names a file under /dev/ by itself: no
// backslash (the characters are taken as they stand, so an escape would not mean what its writer
// meant) and no "." or ".." component that could lead out of /dev/.
bool isDevicePath(const char* path, size_t length) {
    const size_t prefixLength = sizeof devicePrefix - 1;
    if (length <= prefixLength || memcmp(path, devicePrefix, prefixLength) != 0) {
        return false;
    }
    if (memchr(path, '\\', length) != nullptr) {
        return false;
    }
    size_t start = prefixLength;
    for (size_t i = prefixLength; i <= length; ++i) {
        if (i == length || path[i] == '/') {
            const size_t size = i - start;
            if ((size == 1 && path[start] == '.') ||
                (size == 2 && path[start] == '.' && path[start + 1] == '.')) {
                return false;
            }
            start = i + 1;
        }
    }
    return true;
}

// Stores the configured device path in place of the interface, once it is a path under /dev/ that
// fits devicePath.
bool takeDevicePath(const char* path, size_t length, qverr_StatusRecord* status) {
    if (length >= sizeof devicePath) {
        int err = errno;
        syslog(
            LOG_ERR,
            "PTP clock device path of %zu characters is too long, at most %zu are allowed. errno: %d \"%s\"",
            length, sizeof devicePath - 1, err, strerror(err));
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return false;
    }
    // Within devicePath's size, checked above; a refused path leaves devicePath as it was.
    char candidate[sizeof devicePath];
    memcpy(candidate, path, length);
    candidate[length] = '\0';
    if (!isDevicePath(candidate, length)) {
        int err = errno;
        syslog(LOG_ERR, "PTP clock device path %s is not a path under /dev/. errno: %d \"%s\"", candidate,
               err, strerror(err));
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return false;
    }
    memcpy(devicePath, candidate, length + 1);
    return true;
}

// "interface" or "device" names the clock; both at once, or neither, is refused. A member of
// another type counts as absent: the reader's default text is the empty one, whereas a string
// member, even an empty one, points at its raw characters inside the text.
bool takeClockName(const char* config, qverr_StatusRecord* status) {
    size_t length = 0;
    const char* name = jsonz_getString(jsonz_findMember(config, "interface"), "", &length, nullptr);
    size_t pathLength = 0;
    const char* path = jsonz_getString(jsonz_findMember(config, "device"), "", &pathLength, nullptr);
    if (path[0] == '\0') {
        return takeInterfaceName(name, length, status);
    }
    if (name[0] != '\0') {
        logErrno(LOG_ERR,
                 "Both interface and device are configured, only one of them may name the clock. errno: %d "
                 "\"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return false;
    }
    return takeDevicePath(path, pathLength, status);
}

// The failed call of a step, for its log line.
enum StepFailure { stepDone = 0, readFailed = 1, setFailed = 2, adjustFailed = 3 };

// Reads the device and sets it to that time plus offset.
int stepByReadAndSet(clockid_t clock, int64_t offset) {
    struct timespec now = {};
    if (systemCallTable.clockGettimeFunc(clock, &now) != 0) {
        return readFailed;
    }
    struct timespec target = fromNanoseconds(toNanoseconds(now, offset));
    if (systemCallTable.clockSettimeFunc(clock, &target) != 0) {
        return setFailed;
    }
    return stepDone;
}

// Shifts the device by offset inside the kernel, so that no time passes between a read and a set;
// seconds that the C library's time_t cannot hold fail as EOVERFLOW.
int stepBySetOffset(clockid_t clock, int64_t offset) {
    struct timex request;
    if (!keeper::setOffsetRequest(offset, &request) ||
        systemCallTable.clockAdjtimeFunc(clock, &request) != 0) {
        return adjustFailed;
    }
    return stepDone;
}

} // namespace

} // namespace nicclock

using namespace nicclock;

QVKRMTK_EXPORT int32_t qvkrmtk_getAPIVersion(void) {
    return QVKRMTK_API_VERSION;
}

QVKRMTK_EXPORT void qvkrmtk_initialize(qverr_StatusRecord* status) {
    reportMissingInterface(status);
}

QVKRMTK_EXPORT void qvkrmtk_initializeWithPluginConfig(const char* config, qverr_StatusRecord* status) {
    if (!takeClockName(config, status)) {
        return;
    }
    bool enablePhc2sys = jsonz_getBool(jsonz_findMember(config, "phc2sysEnable"), false, nullptr);
    bool seedWithOsTime = jsonz_getBool(jsonz_findMember(config, "seedWithOsTime"), false, nullptr);
    bool keepOpen = jsonz_getBool(jsonz_findMember(config, "keepDeviceOpen"), false, nullptr);
    bool setOffset = jsonz_getBool(jsonz_findMember(config, "stepWithSetOffset"), false, nullptr);
    seeded = 0;
    phc2sysEnabled = enablePhc2sys;
    stepWithSetOffset = setOffset;
    // The configuration may name another device: the earlier one is closed before the lookup.
    releaseKeptDevice("qvkrmtk_initialize_common", true);
    keepDeviceOpen = keepOpen;

    prepareDevice(seedWithOsTime, status);
    if (phc2sysEnabled && status->code >= 0) {
        restartPhc2sys();
    }
}

QVKRMTK_EXPORT void qvkrmtk_getName(char* name) {
    memcpy(name, displayName, sizeof displayName);
}

QVKRMTK_EXPORT void qvkrmtk_getTime(int64_t* time, qverr_StatusRecord* status) {
    Device device("qvkrmtk_getTime", status);
    if (!device.isOpen()) {
        return;
    }
    struct timespec now = {};
    int failed = device.run([&now](clockid_t clock) {
        return systemCallTable.clockGettimeFunc(clock, &now) != 0 ? callFailed : 0;
    });
    if (failed == lookupFailed) {
        return;
    }
    if (failed != 0) {
        logErrno(LOG_ERR, "Unable to get time. clock_gettime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return;
    }
    *time = toNanoseconds(now);
    device.succeeded();
}

QVKRMTK_EXPORT void qvkrmtk_snapTime(int64_t offset, qverr_StatusRecord* status) {
    Device device("qvkrmtk_snapTime", status);
    if (!device.isOpen()) {
        return;
    }
    int failed = device.run([offset](clockid_t clock) {
        return stepWithSetOffset ? stepBySetOffset(clock, offset) : stepByReadAndSet(clock, offset);
    });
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
    seeded = 1;
    device.succeeded();
}

QVKRMTK_EXPORT void qvkrmtk_getCorrectionPerSecond(int32_t* correction, qverr_StatusRecord*) {
    *correction = currentCorrection;
}

QVKRMTK_EXPORT void qvkrmtk_setCorrectionPerSecond(int32_t correction, qverr_StatusRecord* status) {
    // In 64 bits, so that the magnitude of INT32_MIN exists.
    if (llabs(static_cast<int64_t>(correction)) > maxCorrection) {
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
    adjustment.freq = static_cast<long>(correction * keeper::freqUnitsPerPpb);
    // The kernel may write into the record; a retry starts from the same request.
    int failed = device.run([&adjustment](clockid_t clock) {
        struct timex request = adjustment;
        return systemCallTable.clockAdjtimeFunc(clock, &request) != 0 ? callFailed : 0;
    });
    if (failed == lookupFailed) {
        return;
    }
    if (failed != 0) {
        logErrno(LOG_ERR, "Unable to adjust rate. clock_adjtime() failed. errno: %d \"%s\"");
        NICCLOCK_REPORT(status, qverr_codeKeeperFailed);
        return;
    }
    currentCorrection = correction;
    device.succeeded();
}

QVKRMTK_EXPORT int32_t qvkrmtk_getMaxCorrectionPerSecond(void) {
    return maxCorrection;
}

QVKRMTK_EXPORT int32_t qvkrmtk_getMinCorrectionPerSecond(void) {
    // A device reporting INT32_MIN has no int32 negation; the nearest value stands for it.
    if (maxCorrection == INT32_MIN) {
        return INT32_MAX;
    }
    return -maxCorrection;
}

QVKRMTK_EXPORT int32_t qvkrmtk_isSeeded(void) {
    return seeded;
}

QVKRMTK_EXPORT void qvkrmtk_finalize(void) {
    releaseKeptDevice("qvkrmtk_finalize", true);
    if (phc2sys.started()) {
        stopPhc2sys(phc2sys);
    }
}

// A null hook would crash the next call; it restores the C library's function instead.
QVKRMTK_EXPORT void _setClockGettimeFunc(qvkrmtk_ClockGettimeFn func) {
    systemCallTable.clockGettimeFunc = func != nullptr ? func : cLibraryCalls.clockGettimeFunc;
}

QVKRMTK_EXPORT void _setClockSettimeFunc(qvkrmtk_ClockSettimeFn func) {
    systemCallTable.clockSettimeFunc = func != nullptr ? func : cLibraryCalls.clockSettimeFunc;
}

QVKRMTK_EXPORT void _setClockAdjtimeFunc(qvkrmtk_ClockAdjtimeFn func) {
    systemCallTable.clockAdjtimeFunc = func != nullptr ? func : cLibraryCalls.clockAdjtimeFunc;
}

QVKRMTK_EXPORT void _setOpenFunc(qvkrmtk_OpenFn func) {
    systemCallTable.openFunc = func != nullptr ? func : cLibraryCalls.openFunc;
}

QVKRMTK_EXPORT void _setIoctlFunc(qvkrmtk_IoctlFn func) {
    systemCallTable.ioctlFunc = func != nullptr ? func : cLibraryCalls.ioctlFunc;
}
