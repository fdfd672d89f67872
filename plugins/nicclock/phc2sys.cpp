#include "phc2sys.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
// glibc 2.36's header lacks the C linkage block of its siblings.
extern "C" {
#include <sys/pidfd.h>
}

#include "locations/kronel_locations.h"

extern char** environ;

namespace nicclock {

namespace {

void logErrno(int priority, const char* format, int err) {
    syslog(priority, format, err, strerror(err));
}

// Keeps SIGCHLD blocked on the calling thread while it lives, so that the host's own handler
// cannot reap the child (freeing its pid for any other process) between two steps that rely on
// the pid still being the child's. Pending signals arrive once it ends.
class ChildSignalBlock {
public:
    ChildSignalBlock() {
        sigset_t childSignal;
        sigemptyset(&childSignal);
        sigaddset(&childSignal, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &childSignal, &previous_);
    }
    ~ChildSignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    ChildSignalBlock(const ChildSignalBlock&) = delete;
    ChildSignalBlock& operator=(const ChildSignalBlock&) = delete;

private:
    sigset_t previous_;
};

// The descriptor at which the guard finds the read end of its pipe.
const int guardWatchFd = 3;

// What phc2sys must not inherit from its host: descriptors beyond the standard three (a daemon's
// sockets and log files) but the pipe's read end for its guard, the blocked signals (a daemon that
// reads SIGTERM and SIGHUP from a signalfd blocks them, and phc2sys would never act on them) and
// the ignored ones.
class SpawnSetup {
public:
    explicit SpawnSetup(int watchFd) {
        error_ = posix_spawn_file_actions_init(&actions_);
        if (error_ != 0) {
            return;
        }
        haveActions_ = true;
        error_ = posix_spawnattr_init(&attributes_);
        if (error_ != 0) {
            return;
        }
        haveAttributes_ = true;
        sigset_t none;
        sigemptyset(&none);
        // Every bit, not sigfillset: that leaves out the two signals the C library keeps for its
        // threads, which posix_spawn would then set to ignored in the child. With all of them the
        // child starts as a shell's child does.
        sigset_t all;
        memset(&all, 0xff, sizeof all);
        // A dup2 onto itself clears close-on-exec, so the read end may have any number.
        error_ = posix_spawn_file_actions_adddup2(&actions_, watchFd, guardWatchFd);
        if (error_ == 0) {
            error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, guardWatchFd + 1);
        }
        if (error_ == 0) {
            error_ = posix_spawnattr_setsigmask(&attributes_, &none);
        }
        if (error_ == 0) {
            error_ = posix_spawnattr_setsigdefault(&attributes_, &all);
        }
        if (error_ == 0) {
            error_ = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
    }
    ~SpawnSetup() {
        if (haveAttributes_) {
            posix_spawnattr_destroy(&attributes_);
        }
        if (haveActions_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0, or the error number of the step that failed.
    int error() const { return error_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool haveActions_ = false;
    bool haveAttributes_ = false;
    int error_ = 0;
};

// Through the descriptor only this child can be signalled and reaped, whatever holds its pid now.
void stopHeld(const Phc2sysChild& child) {
    if (pidfd_send_signal(child.pidfd, SIGKILL, nullptr, 0) != 0) {
        // ESRCH: it ended and the host has reaped it. A zombie would have taken the signal.
        logErrno(LOG_WARNING, "Unable to stop phc2sys. pidfd_send_signal() failed. errno: %d \"%s\"", errno);
        return;
    }
    siginfo_t info;
    int result = 0;
    do {
        result = waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // ECHILD: the host's handler reaped it first, or the host ignores SIGCHLD.
        logErrno(LOG_WARNING, "Unable to reap phc2sys. waitid() failed. errno: %d \"%s\"", errno);
    }
}

// Without a descriptor (a kernel before pidfd_open) the pid is trusted only while it is still an
// unreaped child of this process: once reaped, it may name any process. The check and the signal
// run with SIGCHLD blocked, so that the host's handler cannot reap it in between on this thread.
// Left open: a host that reaped the child and whose own later child took the same pid.
void stopByPid(const Phc2sysChild& child) {
    const ChildSignalBlock block;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        logErrno(LOG_WARNING, "Unable to stop phc2sys. waitid() failed. errno: %d \"%s\"", errno);
        return;
    }
    // An ended child only needs reaping.
    if (info.si_pid == 0) {
        kill(child.pid, SIGKILL);
    }
    while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The guard's lock of source: a file of the runtime directory whose name carries source's bytes,
// those that could leave the directory or mislead a reader written as %XX.
std::string lockPathOf(const std::string& lockDir, const char* source) {
    std::string name = "phc2sys-";
    for (const char* c = source; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        // ASCII alone, whatever locale the host has set.
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
        if (plain) {
            name += *c;
        } else {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", byte);
            name += escaped;
        }
    }
    return qvJoinPath(lockDir, name + ".lock");
}

// The pipe whose write end only the host holds: the guard's read end goes to the child alone.
struct WatchPipe {
    int readEnd = -1;
    int writeEnd = -1;
    WatchPipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }
    ~WatchPipe() {
        for (int fd : {readEnd, writeEnd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    WatchPipe(const WatchPipe&) = delete;
    WatchPipe& operator=(const WatchPipe&) = delete;
    // The write end for the child's record; the pipe no longer closes it.
    int releaseWriteEnd() {
        const int fd = writeEnd;
        writeEnd = -1;
        return fd;
    }
};

} // namespace

Phc2sysPaths locatePhc2sys(const KronelLocations& locations) {
    Phc2sysPaths paths;
    paths.program = qvJoinPath(locations.timeKeeperDir(), "phc2sys");
    paths.guard = qvJoinPath(locations.timeKeeperDir(), "phc2sys-guard");
    paths.lockDir = locations.runtimeDir();
    return paths;
}

Phc2sysChild startPhc2sys(const Phc2sysPaths& paths, const char* source) {
    Phc2sysChild child;
    // The guard would only find out after the spawn, where the keeper's line could no longer say so.
    if (access(paths.program.c_str(), X_OK) != 0) {
        logErrno(LOG_ERR, "Unable to spawn phc2sys errno: %d \"%s\"", errno);
        return child;
    }
    const std::string lockPath = lockPathOf(paths.lockDir, source);
    // posix_spawn takes non-const strings but does not modify them.
    char* const argv[] = {const_cast<char*>("phc2sys-guard"),
                          const_cast<char*>(lockPath.c_str()),
                          const_cast<char*>(paths.program.c_str()),
                          const_cast<char*>("phc2sys"),
                          const_cast<char*>("-O"),
                          const_cast<char*>("0"),
                          const_cast<char*>("-l"),
                          const_cast<char*>("4"),
                          const_cast<char*>("-c"),
                          const_cast<char*>("CLOCK_REALTIME"),
                          const_cast<char*>("-F"),
                          const_cast<char*>("0.000001"),
                          const_cast<char*>("-S"),
                          const_cast<char*>("0.0001"),
                          const_cast<char*>("-s"),
                          const_cast<char*>(source),
                          nullptr};
    WatchPipe watch;
    int err = watch.readEnd < 0 ? errno : 0;
    const SpawnSetup setup(watch.readEnd);
    if (err == 0) {
        err = setup.error();
    }
    // Until pidfd_open has it, the child must stay unreaped, so that its pid is still its own.
    const ChildSignalBlock block;
    pid_t pid = 0;
    if (err == 0) {
        err = posix_spawn(&pid, paths.guard.c_str(), setup.actions(), setup.attributes(), argv, environ);
    }
    if (err != 0) {
        logErrno(LOG_ERR, "Unable to spawn phc2sys errno: %d \"%s\"", err);
        return child;
    }
    child.pid = pid;
    child.hostEnd = watch.releaseWriteEnd();
    child.pidfd = pidfd_open(pid, 0);
    if (child.pidfd < 0) {
        const int openErr = errno;
        logErrno(LOG_WARNING, "Unable to hold phc2sys. pidfd_open() failed. errno: %d \"%s\"", openErr);
        // ESRCH: it has ended and been reaped already (the host ignores SIGCHLD); nothing is left
        // to stop, and the pid is nobody's to signal.
        if (openErr == ESRCH) {
            close(child.hostEnd);
            child = Phc2sysChild();
        }
    }
    return child;
}

void stopPhc2sys(Phc2sysChild& child) {
    if (child.pidfd >= 0) {
        stopHeld(child);
        close(child.pidfd);
    } else if (child.started()) {
        stopByPid(child);
    }
    if (child.hostEnd >= 0) {
        close(child.hostEnd);
    }
    child = Phc2sysChild();
}

} // namespace nicclock
