// A fake PTP clock device behind the keeper's hook setters: what the keeper asks of open, ioctl,
// clock_gettime, clock_settime and clock_adjtime is recorded, and each answer can be chosen.
#ifndef NICCLOCK_TEST_FAKE_DEVICE_H
#define NICCLOCK_TEST_FAKE_DEVICE_H

#include <sys/timex.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin_host.h"

namespace nicclocktest {

enum class OpenAnswer {
    DevNull,       // a descriptor of /dev/null, which the keeper must close
    ClosedNumber,  // a descriptor number that is not open, so that close fails
    HighestNumber, // INT_MAX, which is not open either
    Fail,          // -1 with openErrno
};

struct FakeDevice {
    OpenAnswer openAnswer = OpenAnswer::DevNull;
    int openErrno = ENOENT;
    std::vector<std::pair<std::string, int>> opens; // path and flags of each call
    int lastFd = -1;                                // descriptor handed out last

    int maxAdj = 100000;                               // max_adj answered by PTP_CLOCK_GETCAPS
    int capsErrno = 0;                                 // not 0: the capability query fails with it
    std::vector<std::pair<int, unsigned long>> ioctls; // descriptor and request

    timespec deviceTime = {10, 999999800};
    int deviceGettimeErrno = 0;
    timespec realtime = {1700000000, 123456789};
    int realtimeErrno = 0;
    std::vector<clockid_t> gettimeClocks;

    int settimeErrno = 0;
    std::vector<std::pair<clockid_t, timespec>> settimes;

    int adjtimeErrno = 0;
    std::vector<std::pair<clockid_t, timex>> adjtimes;

    // The device going away (the NIC unbound or reset) and coming back: while lostErrno is not 0,
    // the device calls on every descriptor of the first lostOpens opens fail with it; a later
    // open gives a working descriptor again.
    int lostErrno = 0;
    size_t lostOpens = 0;
};

extern FakeDevice fakeDevice;

// The kernel's clock id of a descriptor (CLOCKFD encoding).
clockid_t clockIdOfDescriptor(int fd);

// A fresh FakeDevice, hooked into every entry of the keeper's system call table.
void installFakeDevice(qvtesthost::PluginHost& keeper);

// Puts the C library's functions back into the keeper's table.
void restoreLibcCalls(qvtesthost::PluginHost& keeper);

} // namespace nicclocktest

#endif
