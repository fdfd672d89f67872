/*
 * Gives readings of a reference clock, each with CLOCK_REALTIME values from before and after it.
 * referenceOf only classifies a name; the factories then build the matching clock. A device path
 * is resolved and checked before it is opened, and the descriptor then belongs to the Device.
 * Device readings go through readDevice, which tries two kernel queries before a plain bracketed
 * read and remembers which queries are unsupported.
 */
#include "reference_clock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/ptp_clock.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "clock_state.h"
#include "cross_read.h"
#include "failure.h"
#include "keeper.h"
#include "qvtime/interface_time.h"

namespace qvtk {

namespace {

clockid_t clockOfDescriptor(int fd) {
    // Linux's encoding of a dynamic clock: the inverted descriptor shifted left by three, with 3
    // in the low bits. Descriptor 5 gives -6 * 8 + 3 = -45. The unsigned type avoids shifting a
    // negative number.
    return clockid_t((~unsigned(fd) << 3) | 3u);
}

int64_t nanoseconds(const struct ptp_clock_time& time) {
    return int64_t(time.sec) * qvtime::nsPerSecond + int64_t(time.nsec);
}

// Tells a query the device does not have from a failure that may pass; only the former makes
// readDevice give the query up.
bool unsupported(int error) {
    return error == EOPNOTSUPP || error == ENOTTY;
}

// The narrowest of n (before, time, after) triples whose window does not run backwards.
bool narrowest(const int64_t (*triples)[3], unsigned n, int32_t method, qvkrmtk_CrossTimestamp* reading) {
    bool found = false;
    for (unsigned i = 0; i < n; ++i) {
        const int64_t before = triples[i][0], time = triples[i][1], after = triples[i][2];
        // A window runs backwards when CLOCK_REALTIME was stepped between its two reads. *reading
        // is compared only once found is set, as it holds nothing usable before. Ties keep the
        // earlier triple: of windows 400, 250 and 250 the second wins.
        if (after < before || (found && after - before >= reading->after - reading->before)) {
            continue;
        }
        *reading = {before, time, after, method, int32_t(n)};
        found = true;
    }
    return found;
}

bool readExtended(int fd, IoctlCall ioctlCall, qvkrmtk_CrossTimestamp* reading) {
    // Zeroing also clears the reserved fields, which the kernel wants to be zero.
    struct ptp_sys_offset_extended request = {};
    request.n_samples = referenceSamples;
    if (ioctlCall(fd, PTP_SYS_OFFSET_EXTENDED, &request) != 0) {
        return false;
    }
    int64_t triples[PTP_MAX_SAMPLES][3];
    for (unsigned i = 0; i < referenceSamples; ++i) {
        for (int j = 0; j < 3; ++j) {
            triples[i][j] = nanoseconds(request.ts[i][j]);
        }
    }
    // The ioctl succeeded, so errno says nothing about it. If no window is usable, the caller sees
    // EAGAIN, which unsupported does not match, and the query stays in use.
    errno = EAGAIN;
    return narrowest(triples, referenceSamples, qvkrmtk_crossTimestampExtended, reading);
}

// PTP_SYS_OFFSET interleaves the readings: system, device, system, ..., system.
bool readOffset(int fd, IoctlCall ioctlCall, qvkrmtk_CrossTimestamp* reading) {
    struct ptp_sys_offset request = {};
    request.n_samples = referenceSamples;
    if (ioctlCall(fd, PTP_SYS_OFFSET, &request) != 0) {
        return false;
    }
    int64_t triples[PTP_MAX_SAMPLES][3];
    for (unsigned i = 0; i < referenceSamples; ++i) {
        // Neighbouring samples share a system reading: sample 1 uses entries 2, 3 and 4, sample 2
        // starts at 4 again, and five samples use eleven entries.
        triples[i][0] = nanoseconds(request.ts[2 * i]);
        triples[i][1] = nanoseconds(request.ts[2 * i + 1]);
        triples[i][2] = nanoseconds(request.ts[2 * i + 2]);
    }
    errno = EAGAIN;
    return narrowest(triples, referenceSamples, qvkrmtk_crossTimestampOffset, reading);
}

bool readBracket(int fd, qvkrmtk_CrossTimestamp* reading) {
    struct timespec before, time, after;
    // The || keeps the three reads in order and stops at the first failure, leaving that call's
    // errno for the caller.
    if (clock_gettime(CLOCK_REALTIME, &before) != 0 || clock_gettime(clockOfDescriptor(fd), &time) != 0 ||
        clock_gettime(CLOCK_REALTIME, &after) != 0) {
        return false;
    }
    *reading = {qvtime::toNanoseconds(before), qvtime::toNanoseconds(time), qvtime::toNanoseconds(after),
                qvkrmtk_crossTimestampBracket, 1};
    return true;
}

// ioctl is variadic and so does not fit IoctlCall; this wrapper has the fixed signature.
int realIoctl(int fd, unsigned long request, void* argument) {
    return ioctl(fd, request, argument);
}

class Realtime : public ReferenceClock {
public:
    bool read(qvkrmtk_CrossTimestamp* reading, qverr_StatusRecord*) override {
        struct timespec now;
        if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
            return false;
        }
        // The clock is compared with itself, so one read fills all three places and both window
        // and offset are zero.
        const int64_t time = qvtime::toNanoseconds(now);
        *reading = {time, time, time, qvkrmtk_crossTimestampSystemClock, 1};
        return true;
    }
    std::string name() const override { return "CLOCK_REALTIME"; }
    std::string readCall() const override { return "clock_gettime(CLOCK_REALTIME)"; }
};

class Device : public ReferenceClock {
public:
    Device(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    ~Device() override { close(fd_); }
    // A copy would close the same descriptor a second time.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool read(qvkrmtk_CrossTimestamp* reading, qverr_StatusRecord*) override {
        return readDevice(fd_, &realIoctl, &noExtended_, &noOffset_, reading);
    }
    std::string name() const override { return name_; }
    std::string readCall() const override { return "reading " + name_; }

private:
    int fd_;
    std::string name_;
    // Both flags last as long as the Device, so an unsupported query costs one failed ioctl and
    // not one for each reading.
    bool noExtended_ = false;
    bool noOffset_ = false;
};

class KeeperClock : public ReferenceClock {
public:
    explicit KeeperClock(std::unique_ptr<Keeper> keeper) : keeper_(std::move(keeper)) {}
    bool read(qvkrmtk_CrossTimestamp* reading, qverr_StatusRecord* status) override {
        return readAcrossRealtime(keeper_->exports(), status, reading);
    }
    std::string name() const override { return keeper_->path(); }
    std::string readCall() const override { return acrossRealtimeCall(keeper_->exports()); }

private:
    std::unique_ptr<Keeper> keeper_;
};

// Throws on every call; the checks in deviceReference rely on this and have no return after it.
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw Failure(exitUsage, "the reference " + path + " is refused: " + why + "; nothing was opened");
}

} // namespace

ReferenceSpec referenceOf(const std::string& text) {
    if (text == "CLOCK_REALTIME") {
        return {ReferenceSpec::realtime, text, std::nullopt};
    }
    struct stat status;
    // A path under /dev/ counts as a device even when it does not exist, so deviceReference gets
    // to report the reason. Elsewhere a failed stat means a keeper.
    if (text.rfind("/dev/", 0) == 0 || (stat(text.c_str(), &status) == 0 && S_ISCHR(status.st_mode))) {
        return {ReferenceSpec::device, text, std::nullopt};
    }
    return {ReferenceSpec::keeper, text, std::nullopt};
}

std::unique_ptr<ReferenceClock> realtimeReference() {
    return std::make_unique<Realtime>();
}

std::unique_ptr<ReferenceClock> deviceReference(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        refuse(path, std::string("it cannot be resolved: ") + strerror(errno));
    }
    struct stat status;
    if (stat(resolved, &status) != 0) {
        refuse(path, std::string("stat ") + resolved + ": " + strerror(errno));
    }
    if (!S_ISCHR(status.st_mode)) {
        refuse(path, std::string(resolved) + " is no character device");
    }
    std::string why;
    // An empty name means that the device number is no PTP clock, and why then holds the reason.
    // This comes before open, so that no other kind of device is opened.
    if (ptpDeviceName(status.st_rdev, &why).empty()) {
        refuse(path, why);
    }
    // Reading needs no write access, and a device opened read-only cannot be steered by mistake.
    const int fd = open(resolved, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        refuse(path, std::string("open ") + resolved + ": " + strerror(errno));
    }
    // The path may have come to name another device between stat and open, so the open descriptor
    // must show the device number that was checked.
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != status.st_rdev) {
        // No Device owns the descriptor yet and refuse throws, so it is closed first.
        close(fd);
        refuse(path, std::string(resolved) + " changed while qvtk opened it");
    }
    return std::make_unique<Device>(fd, path);
}

std::unique_ptr<ReferenceClock> keeperReference(std::unique_ptr<Keeper> keeper) {
    return std::make_unique<KeeperClock>(std::move(keeper));
}

bool readDevice(int fd, IoctlCall ioctlCall, bool* noExtended, bool* noOffset,
                qvkrmtk_CrossTimestamp* reading) {
    if (!*noExtended) {
        if (readExtended(fd, ioctlCall, reading)) {
            return true;
        }
        *noExtended = unsupported(errno);
    }
    if (!*noOffset) {
        if (readOffset(fd, ioctlCall, reading)) {
            return true;
        }
        *noOffset = unsupported(errno);
    }
    return readBracket(fd, reading);
}

} // namespace qvtk
