/*
 * Puts a recording layer between the keeper and the PTP model: each hook appends its arguments to
 * fakeDevice, then passes the call on with the same object, so records and answers share one
 * state. installFakeDevice() starts this afresh; restoreLibcCalls() ends it but leaves the records
 * to be read.
 */
#include "fake_device.h"

#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>

#include "keeper_host.h"
#include "libc_interpose.h"

namespace nicclocktest {

FakeDevice fakeDevice;

namespace {

int fakeOpen(const char* path, int flags, ...) {
    fakeDevice.opens.emplace_back(path, flags);
    return qvfake_ptpOpen(&fakeDevice, path, flags);
}

int fakeIoctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    fakeDevice.ioctls.emplace_back(fd, request);
    return qvfake_ptpIoctl(&fakeDevice, fd, request, argument);
}

int fakeGettime(clockid_t clock, timespec* time) {
    fakeDevice.gettimeClocks.push_back(clock);
    return qvfake_ptpGettime(&fakeDevice, clock, time);
}

int fakeSettime(clockid_t clock, const timespec* time) {
    fakeDevice.settimes.emplace_back(clock, *time);
    return qvfake_ptpSettime(&fakeDevice, clock, time);
}

int fakeAdjtime(clockid_t clock, timex* buffer) {
    // The copy is taken first, since the model zeroes the buffer of a read (modes 0).
    fakeDevice.adjtimes.emplace_back(clock, *buffer);
    return qvfake_ptpAdjtime(&fakeDevice, clock, buffer);
}

} // namespace

void installFakeDevice(qvtesthost::PluginHost& keeper) {
    // Drops earlier records and chosen answers, so a test must choose its answers after this call.
    fakeDevice = FakeDevice();
    const qvkh_Hooks hooks = {fakeGettime, fakeSettime, fakeAdjtime, fakeOpen, fakeIoctl, nullptr};
    qvkh_installHooks(keeper.handle(), &hooks);
    qvtest_fakeDeviceNodes = 1;
}

void restoreLibcCalls(qvtesthost::PluginHost& keeper) {
    const qvkh_Hooks hooks = {clock_gettime, clock_settime, clock_adjtime, open, ioctl, nullptr};
    qvkh_installHooks(keeper.handle(), &hooks);
    qvtest_fakeDeviceNodes = 0;
}

} // namespace nicclocktest
