#include "fake_device.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/ptp_clock.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace nicclocktest {

FakeDevice fakeDevice;

namespace {

// Far above anything the process opens itself, so nothing takes the number between the keeper's
// open and its close.
int closedDescriptorNumber() {
    int fd = 987;
    while (fcntl(fd, F_GETFD) != -1) {
        ++fd;
    }
    return fd;
}

// Whether the descriptor is one that the device took with it when it went away. Only the last
// descriptor handed out can be newer than the loss; it is recognised by the count of opens, not by
// its number, which a new open usually takes over from the closed lost one.
bool lostDescriptor(int fd) {
    if (fakeDevice.lostErrno == 0) {
        return false;
    }
    return fd != fakeDevice.lastFd || fakeDevice.opens.size() <= fakeDevice.lostOpens;
}

bool failLost(int fd) {
    if (!lostDescriptor(fd)) {
        return false;
    }
    errno = fakeDevice.lostErrno;
    return true;
}

// The descriptor of a CLOCKFD clock id.
int fdOfClock(clockid_t clock) {
    return ~(static_cast<int>(clock) >> 3);
}

int fakeOpen(const char* path, int flags, ...) {
    fakeDevice.opens.emplace_back(path, flags);
    switch (fakeDevice.openAnswer) {
    case OpenAnswer::DevNull:
        fakeDevice.lastFd = open("/dev/null", O_RDWR | O_CLOEXEC);
        break;
    case OpenAnswer::ClosedNumber:
        fakeDevice.lastFd = closedDescriptorNumber();
        break;
    case OpenAnswer::HighestNumber:
        fakeDevice.lastFd = INT_MAX;
        break;
    case OpenAnswer::Fail:
        errno = fakeDevice.openErrno;
        return -1;
    }
    return fakeDevice.lastFd;
}

int fakeIoctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    fakeDevice.ioctls.emplace_back(fd, request);
    if (failLost(fd)) {
        return -1;
    }
    if (request != PTP_CLOCK_GETCAPS || fakeDevice.capsErrno != 0) {
        errno = request == PTP_CLOCK_GETCAPS ? fakeDevice.capsErrno : ENOTTY;
        return -1;
    }
    ptp_clock_caps* caps = static_cast<ptp_clock_caps*>(argument);
    caps->max_adj = fakeDevice.maxAdj;
    return 0;
}

int fakeGettime(clockid_t clock, timespec* time) {
    fakeDevice.gettimeClocks.push_back(clock);
    bool realtime = clock == CLOCK_REALTIME;
    if (!realtime && failLost(fdOfClock(clock))) {
        return -1;
    }
    int err = realtime ? fakeDevice.realtimeErrno : fakeDevice.deviceGettimeErrno;
    if (err != 0) {
        errno = err;
        return -1;
    }
    *time = realtime ? fakeDevice.realtime : fakeDevice.deviceTime;
    return 0;
}

int fakeSettime(clockid_t clock, const timespec* time) {
    fakeDevice.settimes.emplace_back(clock, *time);
    if (clock != CLOCK_REALTIME && failLost(fdOfClock(clock))) {
        return -1;
    }
    if (fakeDevice.settimeErrno != 0) {
        errno = fakeDevice.settimeErrno;
        return -1;
    }
    return 0;
}

int fakeAdjtime(clockid_t clock, timex* buffer) {
    fakeDevice.adjtimes.emplace_back(clock, *buffer);
    if (failLost(fdOfClock(clock))) {
        return -1;
    }
    if (fakeDevice.adjtimeErrno != 0) {
        errno = fakeDevice.adjtimeErrno;
        return -1;
    }
    return 0;
}

} // namespace

// The kernel's FD_TO_CLOCKID, in unsigned arithmetic so that the shift is defined.
clockid_t clockIdOfDescriptor(int fd) {
    return static_cast<clockid_t>((~static_cast<unsigned>(fd) << 3) | 3u);
}

void installFakeDevice(qvtesthost::PluginHost& keeper) {
    fakeDevice = FakeDevice();
    keeper.setOpenFunc(fakeOpen);
    keeper.setIoctlFunc(fakeIoctl);
    keeper.setClockGettimeFunc(fakeGettime);
    keeper.setClockSettimeFunc(fakeSettime);
    keeper.setClockAdjtimeFunc(fakeAdjtime);
}

void restoreLibcCalls(qvtesthost::PluginHost& keeper) {
    keeper.setOpenFunc(open);
    keeper.setIoctlFunc(ioctl);
    keeper.setClockGettimeFunc(clock_gettime);
    keeper.setClockSettimeFunc(clock_settime);
    keeper.setClockAdjtimeFunc(clock_adjtime);
}

} // namespace nicclocktest
