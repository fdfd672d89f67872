// phc2sys-guard: what libnicclock starts in place of phc2sys. It becomes phc2sys (execv, in the
// same process, so the keeper's pid, SIGKILL and reaping reach phc2sys itself) once two things hold:
//
// - Descriptor 3 is the read end of a pipe whose write end only the host holds (close-on-exec).
//   The guard arms it (O_ASYNC, owner this process, signal SIGKILL), so that the kernel kills the
//   process as soon as the last write end closes: when the host ends in any way, SIGKILL and crash
//   included, whichever of its threads started phc2sys. A host that ended before the guard armed
//   it is seen by poll, and the guard ends. phc2sys inherits the armed descriptor.
// - The lock file (flock, exclusive) is held, so that a host started again while the phc2sys of
//   the one before is still ending waits for it: never two phc2sys on one source. phc2sys inherits
//   the lock and holds it until it ends.
//
// Usage: phc2sys-guard LOCKFILE PROGRAM ARGV0 [ARGUMENT]...
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace {

const int watchFd = 3;
const int lockFd = 4;

void logLockFailure(const char* path, int err) {
    syslog(LOG_ERR, "Unable to lock %s for phc2sys. errno: %d \"%s\"", path, err, strerror(err));
}

// Descriptor 3 must be the read end of a pipe: run otherwise (by hand), nothing would end phc2sys.
bool isWatchPipe() {
    struct stat info;
    const int flags = fcntl(watchFd, F_GETFL);
    return fstat(watchFd, &info) == 0 && S_ISFIFO(info.st_mode) && flags != -1 &&
           (flags & O_ACCMODE) == O_RDONLY;
}

// From here on, the end of the last write end kills this process (and phc2sys after the exec).
bool armWatch() {
    const int flags = fcntl(watchFd, F_GETFL);
    if (fcntl(watchFd, F_SETOWN, getpid()) != 0 || fcntl(watchFd, F_SETSIG, SIGKILL) != 0 ||
        fcntl(watchFd, F_SETFL, flags | O_ASYNC) != 0) {
        const int err = errno;
        syslog(LOG_ERR, "Unable to guard phc2sys. fcntl() failed. errno: %d \"%s\"", err, strerror(err));
        return false;
    }
    return true;
}

// A host that ended before the pipe was armed sent no signal: its pipe has no writer left.
bool hostGone() {
    struct pollfd watch = {watchFd, POLLIN, 0};
    return poll(&watch, 1, 0) == 1 && (watch.revents & (POLLHUP | POLLERR)) != 0;
}

// Makes the directories above path that are missing (the service's runtime directory may not exist
// before the daemon's first start).
bool makeParents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Writes this process's pid into the held lock; only the log line of a later waiter reads it.
bool writeHolder(int fd) {
    char pid[32];
    const int length = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    return ftruncate(fd, 0) == 0 && pwrite(fd, pid, static_cast<size_t>(length), 0) == length;
}

// The pid that the holder wrote into the lock, for the log line; "unknown" when there is none yet.
std::string holderOf(int fd) {
    char text[32] = {};
    const ssize_t length = pread(fd, text, sizeof text - 1, 0);
    if (length <= 0) {
        return "unknown";
    }
    text[strcspn(text, "\n")] = '\0';
    return text;
}

// The lock file, opened at descriptor 4 (not close-on-exec, so that phc2sys holds the lock), or
// -1 with errno set. Placed there before anything else opens a descriptor (the log's socket), and
// beside the pipe whatever the host left closed of the standard three: phc2sys then holds
// descriptors 3 and 4, and no other beyond those three.
int openLock(const char* path) {
    if (!makeParents(path)) {
        return -1;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0 || fd == lockFd) {
        return fd;
    }
    const int held = dup2(fd, lockFd);
    const int err = errno;
    close(fd);
    errno = err;
    return held;
}

// The exclusive lock on path, waited for when another phc2sys holds it; its descriptor, or -1
// (logged).
int takeLock(const char* path) {
    const int fd = openLock(path);
    if (fd < 0) {
        logLockFailure(path, errno);
        return -1;
    }
    int result = flock(fd, LOCK_EX | LOCK_NB);
    if (result != 0 && errno == EWOULDBLOCK) {
        const std::string holder = holderOf(fd);
        syslog(LOG_WARNING, "phc2sys waits for pid %s, which holds %s. errno: %d \"%s\"", holder.c_str(),
               path, EWOULDBLOCK, strerror(EWOULDBLOCK));
        while ((result = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (result != 0) {
        logLockFailure(path, errno);
        close(fd);
        return -1;
    }
    writeHolder(fd);
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: phc2sys-guard LOCKFILE PROGRAM ARGV0 [ARGUMENT]...\n");
        return 2;
    }
    if (!isWatchPipe()) {
        syslog(LOG_ERR,
               "Unable to guard phc2sys: descriptor 3 is not the read end of a pipe. errno: %d \"%s\"", EBADF,
               strerror(EBADF));
        return 2;
    }
    if (!armWatch()) {
        return 1;
    }
    if (hostGone()) {
        return 0;
    }
    if (takeLock(argv[1]) < 0) {
        return 1;
    }
    execv(argv[2], argv + 3);
    const int err = errno;
    syslog(LOG_ERR, "Unable to start %s. execv() failed. errno: %d \"%s\"", argv[2], err, strerror(err));
    return 127;
}
