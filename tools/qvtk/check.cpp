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
#include <vector>

#include "census.h"
#include "check_process.h"
#include "check_protocol.h"
#include "keeper.h"

namespace qvtk {

namespace {

struct Result {
    bool run = false;
    bool passed = false;
    std::string detail;
};

// A copy of the check process that came back from a keeper call.
struct Copy {
    size_t index;
    long pid;
    std::string call;
};

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What qvtk makes of the records of its check process, and of how that process ended.
struct Report {
    Result results[checkCount];
    bool readOnly = false;
    bool ended = false;
    std::string notRun = "the check process ended early";
    long running = -1; // the check that began last and has no result
    std::vector<Copy> copies;
    size_t dropped = 0; // records of any other process
    bool garbled = false;
    size_t leftoverCount = 0;
    std::string leftoverSample; // the first few, "pid (name)"
    std::string leftoverFailure;

    void take(const Record& record, long checkPid) {
        if (record.pid != checkPid) {
            ++dropped;
            if (record.kind == recordCopy && record.index < checkCount) {
                copies.push_back({record.index, record.pid, record.text});
            }
            return;
        }
        if (record.index >= checkCount) {
            return;
        }
        switch (record.kind) {
        case recordBegin:
            running = long(record.index);
            break;
        case recordResult:
            results[record.index] = {true, record.value != 0, record.text};
            running = running == long(record.index) ? -1 : running;
            break;
        case recordReadOnly:
            readOnly = record.value != 0;
            break;
        case recordNotRun:
            notRun = record.text;
            break;
        case recordLeftover:
            if (record.value < 0) {
                leftoverFailure = record.text;
            } else {
                addLeftover({pid_t(record.value), record.text});
            }
            break;
        case recordEnd:
            ended = true;
            break;
        default:
            break;
        }
    }

    void addLeftover(const Process& process) {
        if (++leftoverCount <= 5) {
            leftoverSample += (leftoverSample.empty() ? "" : ", ") + std::to_string(process.pid) + " (" +
                              process.name + ")";
        }
    }

    // A check process that did not end its run: the check it was in fails with the way it ended.
    // stopped: why qvtk stopped it, if it did; channelLost: it found its channel gone.
    void ending(int waitStatus, const std::string& stopped, bool channelLost) {
        if (ended) {
            return;
        }
        std::string how = "the check process ended early";
        if (!stopped.empty()) {
            how = stopped;
        } else if (garbled) {
            how = "something other than records reached the report channel";
        } else if (channelLost) {
            how = "the keeper closed the report channel";
        } else if (WIFSIGNALED(waitStatus)) {
            how = "the keeper crashed (signal " + std::to_string(WTERMSIG(waitStatus)) + ", " +
                  strsignal(WTERMSIG(waitStatus)) + ")";
        } else if (WIFEXITED(waitStatus)) {
            how =
                "the keeper ended the process (exit status " + std::to_string(WEXITSTATUS(waitStatus)) + ")";
        }
        if (running >= 0) {
            results[running] = {true, false, how + " during this check"};
            notRun = how + " during \"" + std::string(checkNames[running]) + "\"";
        } else {
            notRun = how;
        }
    }

    // A copy's call fails its check, whatever the check process itself made of it.
    void blameCopies() {
        for (const Copy& copy : copies) {
            results[copy.index] = {true, false,
                                   copy.call + " also returned in process " + std::to_string(copy.pid) +
                                       ", a copy of the check process that the keeper forked and let return "
                                       "instead of ending it; the copy was ended, its report dropped"};
        }
    }

    // The text form is one line per check; the JSON form an array of check objects.
    int write(Output& out, const std::string& path) const {
        int passed = 0, failed = 0;
        out.text("file", path);
        if (out.json()) {
            out.flag("readOnly", readOnly);
            out.beginArray("checks");
        } else if (readOnly) {
            out.line("note: the keeper exports no hook setter; only the read-only checks ran");
        }
        for (size_t i = 0; i < checkCount; ++i) {
            const Result& result = results[i];
            const bool pass = result.run && result.passed;
            const std::string detail = result.run ? result.detail : "not run: " + notRun;
            (pass ? passed : failed) += 1;
            out.line(std::string(pass ? "PASS " : "FAIL ") + checkNames[i] + ": " + detail);
            if (out.json()) {
                out.beginObject(nullptr);
                out.text("check", checkNames[i]);
                out.flag("passed", pass);
                out.flag("run", result.run);
                out.text("detail", detail);
                out.end();
            }
        }
        if (leftoverCount) {
            out.line("note: " + plural(leftoverCount, "process", "processes") +
                     " left by the keeper, killed and reaped at the end: " + leftoverSample +
                     (leftoverCount > 5 ? ", and " + std::to_string(leftoverCount - 5) + " more" : ""));
        }
        if (!leftoverFailure.empty()) {
            out.line("note: not every process left by the keeper could be ended: " + leftoverFailure);
        }
        if (dropped) {
            out.line("note: " + plural(dropped, "record", "records") +
                     " of other processes than the check process dropped from the report");
        }
        if (garbled) {
            out.line(
                "note: the report channel carried something that is no record; what followed was ignored");
        }
        if (out.json()) {
            out.end();
            out.number("passed", passed);
            out.number("failed", failed);
            out.number("leftoverProcesses", int64_t(leftoverCount));
            out.number("droppedRecords", int64_t(dropped));
        }
        out.line(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
        return failed;
    }
};

int64_t nowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string seconds(long ms) {
    char text[32];
    snprintf(text, sizeof text, "%g s", double(ms) / 1000);
    return text;
}

// The deadlines of the check process: of each call and run of calls that has begun and not
// returned, and, between them, of its next record.
class Watchdog {
public:
    Watchdog() : lastRecord_(nowMs()) {}

    void note(const Record& record) {
        lastRecord_ = nowMs();
        if (record.kind == recordCall || record.kind == recordSpan) {
            pending_.push_back({record.kind, record.text, record.value, lastRecord_ + record.value});
        } else if (record.kind == recordReturned && !pending_.empty()) {
            if (pending_.back().kind == recordCall) {
                lastReturned_ = pending_.back().name;
            }
            pending_.pop_back();
        }
    }

    int64_t deadline() const {
        if (pending_.empty()) {
            return lastRecord_ + idleAllowanceMs;
        }
        int64_t earliest = pending_.front().deadline;
        for (const Pending& pending : pending_) {
            earliest = pending.deadline < earliest ? pending.deadline : earliest;
        }
        return earliest;
    }

    // Why the check process is stopped at its deadline.
    std::string expired() const {
        if (pending_.empty()) {
            return "the check process made no progress within " + seconds(idleAllowanceMs) +
                   (lastReturned_.empty() ? "" : " after " + lastReturned_ + " returned");
        }
        const Pending* first = &pending_.front();
        for (const Pending& pending : pending_) {
            first = pending.deadline < first->deadline ? &pending : first;
        }
        return first->name +
               (first->kind == recordCall ? " did not return within " : " did not end within ") +
               seconds(first->allowance);
    }

private:
    struct Pending {
        char kind;
        std::string name;
        long allowance;
        int64_t deadline;
    };
    std::vector<Pending> pending_;
    int64_t lastRecord_;
    std::string lastReturned_;
};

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
    Report report;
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
        report.garbled = reader.garbled();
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
        report.leftoverFailure = leftovers.failure;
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
