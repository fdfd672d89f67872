// The clock device for one operation: the kept descriptor, or one looked up and opened for the
// operation alone. With keepDeviceOpen the descriptor opened by initialisation (or by the first
// operation after it) serves every later call until finalisation or re-initialisation; otherwise
// each operation looks the device up, opens it and closes it.
#ifndef NICCLOCK_DEVICE_H
#define NICCLOCK_DEVICE_H

#include <errno.h>
#include <syslog.h>
#include <time.h>

#include "failure.h"
#include "phc.h"
#include "qverr/status.h"
#include "state.h"

namespace nicclock {

// What the work of Device::run gives when its one call failed, and what run gives when the device
// had gone and could not be opened again (then already reported).
constexpr int callFailed = 1;
constexpr int lookupFailed = -1;

// Closes the kept descriptor, if any; errno is left as it was, for the caller's own log line.
void releaseKeptDevice(const char* operation, bool succeeded);

// Opens or takes the device at construction. A failed open is reported with -1 (which changes
// nothing after the lookup's own -52024 or -52002). A descriptor opened for the operation alone is
// closed at the end, its failed close logged (naming the operation) only once the operation has
// called succeeded().
class Device {
public:
    Device(const char* operation, qverr_StatusRecord* status);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool isOpen() const { return phc_.fd >= 0; }
    int fd() const { return phc_.fd; }
    clockid_t clock() const { return phc_.clock; }
    void succeeded() { succeeded_ = true; }
    // A failed initialisation keeps nothing: the device it could not use is closed.
    void release();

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
    // The errors of a descriptor whose device went away: the NIC was unbound or reset.
    static bool isLostDevice(int err);
    bool open();

    PhcHandle phc_ = {-1, 0};
    const char* const operation_;
    qverr_StatusRecord* const status_;
    bool kept_ = false;
    bool succeeded_ = false;
};

} // namespace nicclock

#endif
