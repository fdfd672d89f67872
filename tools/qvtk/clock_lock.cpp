#include "clock_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvtk {

namespace {

// Makes directory and its missing parents (mode 0755); "" or why not.
std::string makeDirectories(const std::string& directory) {
    for (size_t at = 1; at <= directory.size(); ++at) {
        if (at != directory.size() && directory[at] != '/') {
            continue;
        }
        const std::string part = directory.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return "mkdir " + part + ": " + strerror(errno);
        }
    }
    return "";
}

} // namespace

std::string clockLockPath(const std::string& directory, const std::string& name) {
    return directory + (directory.empty() || directory.back() == '/' ? "" : "/") + "qvtk-" + name + ".lock";
}

bool ClockLock::take(const std::string& directory, const std::string& name, std::string* refusal) {
    release();
    path_ = clockLockPath(directory, name);
    const std::string made = makeDirectories(directory);
    if (!made.empty()) {
        *refusal = "cannot make the lock directory: " + made;
        return false;
    }
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd_ < 0) {
        *refusal = "cannot open the lock " + path_ + ": " + strerror(errno);
        return false;
    }
    // A POSIX record lock: the kernel names its holder, and a fork does not inherit it.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd_, F_SETLK, &lock) != 0) {
        const int error = errno;
        std::string holder;
        struct flock held = {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        if ((error == EACCES || error == EAGAIN) && fcntl(fd_, F_GETLK, &held) == 0 &&
            held.l_type != F_UNLCK) {
            holder = "held by process " + std::to_string(long(held.l_pid));
        } else {
            holder = std::string("cannot be taken: ") + strerror(error);
        }
        *refusal = "the lock " + path_ + " is " + holder;
        close(fd_);
        fd_ = -1;
        return false;
    }
    const std::string pid = std::to_string(long(getpid())) + "\n";
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        // The lock holds all the same; only the note of its holder is missing.
    }
    return true;
}

void ClockLock::release() {
    if (fd_ >= 0) {
        if (ftruncate(fd_, 0) != 0) {
            // The next holder writes its own pid over it.
        }
        close(fd_);
        fd_ = -1;
    }
}

} // namespace qvtk
