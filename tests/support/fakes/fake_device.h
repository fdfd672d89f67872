// The PTP device of fake_ptp.h behind the keeper's hook setters, linked into a test binary: what
// the keeper asks of open, ioctl, clock_gettime, clock_settime and clock_adjtime is recorded, then
// answered by the model, whose answers a test chooses in the fields FakeDevice inherits. The
// interface query is the C library stand-ins' (libc_interpose.h).
#ifndef QVFAKES_FAKE_DEVICE_H
#define QVFAKES_FAKE_DEVICE_H

#include <sys/timex.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_ptp.h"
#include "plugin_host.h"

namespace nicclocktest {

// The answers of an open (qvfake_OpenAnswer), by their short names.
namespace OpenAnswer {
constexpr qvfake_OpenAnswer DevNull = qvfake_openDevNull;
constexpr qvfake_OpenAnswer ClosedNumber = qvfake_openClosedNumber;
constexpr qvfake_OpenAnswer HighestNumber = qvfake_openHighestNumber;
constexpr qvfake_OpenAnswer Fail = qvfake_openFail;
} // namespace OpenAnswer

// The model's answers (qvfake_resetPtp's defaults) and the calls made of it.
struct FakeDevice : qvfake_Ptp {
    FakeDevice() : qvfake_Ptp() { qvfake_resetPtp(this); }

    std::vector<std::pair<std::string, int>> opens;    // path and flags of each call
    std::vector<std::pair<int, unsigned long>> ioctls; // descriptor and request
    std::vector<clockid_t> gettimeClocks;
    std::vector<std::pair<clockid_t, timespec>> settimes;
    std::vector<std::pair<clockid_t, timex>> adjtimes;
};

extern FakeDevice fakeDevice;

// The kernel's clock id of a descriptor (CLOCKFD encoding).
inline clockid_t clockIdOfDescriptor(int fd) {
    return qvfake_clockOfDescriptor(fd);
}

// A fresh FakeDevice, hooked into every entry of the keeper's system call table; its node stands
// at every path under /dev/ that the file system lacks (qvtest_fakeDeviceNodes).
void installFakeDevice(qvtesthost::PluginHost& keeper);

// Puts the C library's functions back into the keeper's table, and the file system's answers to
// the keeper's device check.
void restoreLibcCalls(qvtesthost::PluginHost& keeper);

} // namespace nicclocktest

#endif
