// One clock's state as the kernel holds it, read and written with the real calls: the system
// clock's tick and frequency (adjtimex), a PTP hardware clock's frequency (clock_adjtime on a
// descriptor of its device), and where either stands against CLOCK_MONOTONIC_RAW. What a command
// that lets a keeper write a clock records before the first write and puts back at the end.
#ifndef QVTK_CLOCK_STATE_H
#define QVTK_CLOCK_STATE_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>

namespace qvtk {

// A clock qvtk can read and write itself: the system clock, or a PTP hardware clock through a
// descriptor of its own.
class KernelClock {
public:
    // The system clock, CLOCK_REALTIME.
    KernelClock();
    // The PTP hardware clock that descriptor fd of process pid has open, expected to be the
    // character device rdev. It is opened (read-write, close-on-exec, never as a controlling
    // terminal) only once it is known to be that device and the kernel lists it in its ptp class;
    // ok() is false, with the reason in failure(), when it is not.
    KernelClock(pid_t pid, int fd, dev_t rdev);
    ~KernelClock();
    KernelClock(const KernelClock&) = delete;
    KernelClock& operator=(const KernelClock&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    bool system() const { return system_; }
    // "CLOCK_REALTIME" or the device's path ("/dev/ptp0"), as messages and commands name it.
    const std::string& name() const { return name_; }
    // A file name that stands for the clock, the same for every path to it ("CLOCK_REALTIME", "ptp0").
    const std::string& lockName() const { return lockName_; }
    clockid_t id() const;

private:
    bool system_;
    int fd_ = -1;
    std::string name_;
    std::string lockName_;
    std::string failure_;
};

// Where a clock stands against CLOCK_MONOTONIC_RAW: one read between two raw reads, the
// narrowest of several.
struct ClockReading {
    int64_t time = 0;   // the clock, ns
    int64_t raw = 0;    // the middle of the two raw reads, ns
    int64_t window = 0; // between the two raw reads, ns
};

struct ClockState {
    bool frequencyKnown = false;
    long tick = 0; // the system clock's tick in microseconds; a PTP clock has none
    long freq = 0; // ppm scaled by 65536
    std::string frequencyFailure;
    bool timeKnown = false;
    ClockReading time;
    std::string timeFailure;
};

// The kernel's name of a character device of its ptp class ("ptp0"), or "" with the reason in
// *failure: a device of another class, or one the kernel does not list.
std::string ptpDeviceName(dev_t rdev, std::string* failure);

// Reads the state with modes 0: nothing is changed.
ClockState readClockState(const KernelClock& clock);

// Writes the frequency (and for the system clock the tick) of state back as they stand, in one
// call; "" on success, else why it failed.
std::string writeFrequency(const KernelClock& clock, const ClockState& state);

// Steps the clock by ns inside the kernel (ADJ_SETOFFSET), or where the clock does not take that,
// by a read and a set; "" on success, else why it failed.
std::string stepClock(const KernelClock& clock, int64_t ns);

// The kernel's frequency unit in ppb ("-50000.000 ppb").
std::string frequencyText(long freq);

// "tick 10001, freq -3276800 (-50000.000 ppb)", or "freq ..." for a PTP clock.
std::string describeFrequency(const KernelClock& clock, long tick, long freq);

// The commands that put the frequency back by hand (adjtimex, as busybox and Debian's package
// have it; linuxptp's phc_ctl), and that step the clock by ns.
std::string frequencyCommand(const KernelClock& clock, long tick, long freq);
std::string stepCommand(const KernelClock& clock, int64_t ns);

// Seconds with nine decimals ("1767225600.123456789").
std::string secondsText(int64_t ns);

} // namespace qvtk

#endif
