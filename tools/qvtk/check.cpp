#include "check.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "census.h"
#include "check_process.h"
#include "check_protocol.h"
#include "check_report.h"
#include "check_watchdog.h"
#include "keeper.h"

namespace qvtk {

namespace {

volatile sig_atomic_t interruption = 0;

void onInterruption(int signal) {
    interruption = signal;
}

void onChild(int) {}

// While the check runs, qvtk waits in ppoll with SIGCHLD let through, and a signal that would
// end qvtk ends the check first (the check process, in a group of its own, does not get the
// terminal's). Dispositions ignored by qvtk's caller stay ignored.
class Signals {
public:
    Signals() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : signals_) {
            sigaddset(&blocked, signal);
        }
        sigprocmask(SIG_BLOCK, &blocked, &saved_);
        waitMask_ = saved_;
        sigdelset(&waitMask_, SIGCHLD);
        for (size_t i = 0; i < std::size(signals_); ++i) {
            sigaction(signals_[i], nullptr, &previous_[i]);
            if (signals_[i] != SIGCHLD && previous_[i].sa_handler == SIG_IGN) {
                continue;
            }
            struct sigaction action = {};
            action.sa_handler = signals_[i] == SIGCHLD ? &onChild : &onInterruption;
            sigemptyset(&action.sa_mask);
            sigaction(signals_[i], &action, nullptr);
        }
    }
    ~Signals() { restore(); }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    // Also what the check process does first: the keeper gets qvtk's caller's dispositions.
    void restore() {
        for (size_t i = 0; i < std::size(signals_); ++i) {
            sigaction(signals_[i], &previous_[i], nullptr);
        }
        sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }

    const sigset_t* waitMask() const { return &waitMask_; }

private:
    static constexpr int signals_[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction previous_[std::size(signals_)];
    sigset_t saved_;
    sigset_t waitMask_;
};

// Reads what the pipe holds now, up to chunks of 4 KiB, so that a writer that never stops cannot
// keep qvtk from its deadlines; false at the pipe's end.
bool drain(int fd, RecordReader& reader, int chunks) {
    char chunk[4096];
    for (int i = 0; i < chunks; ++i) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            reader.feed(chunk, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && errno == EAGAIN;
        }
    }
    return true;
}

void killCheckProcess(pid_t child) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
}

} // namespace

int runCheck(const Options& options, Output& out) {
    // check writes no clock, and phc2sys would steer CLOCK_REALTIME at every one of its cycles.
    refuseClockSteeringConfig(options, "qvtk check");
    const std::string path = keeperPath(options.keeper);
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        throw Failure(exitKeeper, std::string("cannot start the check: pipe: ") + strerror(errno));
    }
    void* shared =
        mmap(nullptr, sizeof(CheckProcessState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        const int error = errno;
        close(channel[0]);
        close(channel[1]);
        throw Failure(exitKeeper, std::string("cannot start the check: mmap: ") + strerror(error));
    }
    auto* state = static_cast<CheckProcessState*>(shared);
    state->channelLostBy = 0;
    // qvtk too adopts what the keeper orphans, so that nothing escapes when the check process dies
    // (and stops adopting when the check is over).
    const bool adopts = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    Signals signals;
    fflush(stdout);
    fflush(stderr);
    const pid_t qvtkPid = getpid();
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        munmap(shared, sizeof(CheckProcessState));
        close(channel[0]);
        close(channel[1]);
        throw Failure(exitKeeper, std::string("cannot start the check: fork: ") + strerror(error));
    }
    if (child == 0) {
        close(channel[0]);
        signals.restore();
        runCheckProcess(options, path, channel[1], qvtkPid, state);
    }
    setpgid(child, child);
    close(channel[1]);
    fcntl(channel[0], F_SETFL, O_NONBLOCK);

    // Wait for the check process, not for the end of the pipe, which anything the keeper started
    // may hold open.
    CheckReport report;
    RecordReader reader;
    Watchdog watchdog;
    bool open = true;
    bool reaped = false;
    int waitStatus = 0;
    std::string stopped;
    auto takeRecords = [&](int chunks) {
        if (open) {
            open = drain(channel[0], reader, chunks);
        }
        Record record;
        while (reader.next(&record)) {
            if (record.pid == long(child)) {
                watchdog.note(record);
            }
            report.take(record, long(child));
        }
        report.setGarbled(reader.garbled());
    };
    for (;;) {
        takeRecords(16);
        if (waitpid(child, &waitStatus, WNOHANG) == child) {
            reaped = true;
            break;
        }
        if (interruption) {
            killCheckProcess(child);
            break;
        }
        const int64_t left = watchdog.deadline() - nowMs();
        if (left <= 0) {
            stopped = watchdog.expired();
            killCheckProcess(child);
            break;
        }
        struct pollfd wait = {open ? channel[0] : -1, POLLIN, 0};
        const struct timespec timeout = {time_t(left / 1000), long(left % 1000) * 1000000};
        ppoll(&wait, 1, &timeout, signals.waitMask());
    }
    while (!reaped && waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    // What the pipe holds is all there is once the check process has ended (a full pipe is 64 KiB).
    takeRecords(256);
    // Whatever outlived the check process is now a child of qvtk, which has the last word on it.
    const Leftovers leftovers = killDescendants();
    for (const Process& process : leftovers.processes) {
        report.addLeftover(process);
    }
    if (adopts || !leftovers.failure.empty()) {
        report.setLeftoverFailure(leftovers.failure);
    }
    takeRecords(256);
    close(channel[0]);
    const bool channelLost = state->channelLostBy == child;
    munmap(shared, sizeof(CheckProcessState));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (interruption) {
        signals.restore();
        raise(interruption);
    }
    report.ending(waitStatus, stopped, channelLost);
    report.blameCopies();
    return report.write(out, path) == 0 ? exitSuccess : exitKeeper;
}

} // namespace qvtk
