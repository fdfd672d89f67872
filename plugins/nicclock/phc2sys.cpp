#include "phc2sys.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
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

// What phc2sys must not inherit from its host: descriptors beyond the standard three (a daemon's
// sockets and log files), the blocked signals (a daemon that reads SIGTERM and SIGHUP from a
// signalfd blocks them, and phc2sys would never act on them) and the ignored ones.
class SpawnSetup {
public:
    SpawnSetup() {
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
        error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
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

} // namespace

std::string locatePhc2sys(const KronelLocations& locations) {
    return qvJoinPath(locations.timeKeeperDir(), "phc2sys");
}

Phc2sysChild startPhc2sys(const char* path, const char* interfaceName) {
    // posix_spawn takes non-const strings but does not modify them.
    char* const argv[] = {const_cast<char*>("phc2sys"),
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
                          const_cast<char*>(interfaceName),
                          nullptr};
    Phc2sysChild child;
    const SpawnSetup setup;
    int err = setup.error();
    // Until pidfd_open has it, the child must stay unreaped, so that its pid is still its own.
    const ChildSignalBlock block;
    pid_t pid = 0;
    if (err == 0) {
        err = posix_spawn(&pid, path, setup.actions(), setup.attributes(), argv, environ);
    }
    if (err != 0) {
        logErrno(LOG_ERR, "Unable to spawn phc2sys errno: %d \"%s\"", err);
        return child;
    }
    child.pid = pid;
    child.pidfd = pidfd_open(pid, 0);
    if (child.pidfd < 0) {
        const int openErr = errno;
        logErrno(LOG_WARNING, "Unable to hold phc2sys. pidfd_open() failed. errno: %d \"%s\"", openErr);
        // ESRCH: it has ended and been reaped already (the host ignores SIGCHLD); nothing is left
        // to stop, and the pid is nobody's to signal.
        if (openErr == ESRCH) {
            child.pid = 0;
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
    child = Phc2sysChild();
}

} // namespace nicclock
