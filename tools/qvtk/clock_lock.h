// One qvtk at a time on a clock: an exclusive lock on a file named after the clock in the
// service's runtime directory, held for as long as the process lives (the kernel drops it when
// the process ends, however it ends) or until released. The file names the holder's pid.
#ifndef QVTK_CLOCK_LOCK_H
#define QVTK_CLOCK_LOCK_H

#include <string>

namespace qvtk {

class ClockLock {
public:
    ClockLock() = default;
    ~ClockLock() { release(); }
    ClockLock(const ClockLock&) = delete;
    ClockLock& operator=(const ClockLock&) = delete;

    // Takes the lock of the clock named name (a file name: "CLOCK_REALTIME", "ptp0") in directory,
    // which is made when missing, at once or not at all: true when taken; else false, with why in
    // refusal (the holder's pid when another process holds it).
    bool take(const std::string& directory, const std::string& name, std::string* refusal);
    void release();

    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// The lock file of a clock: DIRECTORY/qvtk-NAME.lock.
std::string clockLockPath(const std::string& directory, const std::string& name);

} // namespace qvtk

#endif
