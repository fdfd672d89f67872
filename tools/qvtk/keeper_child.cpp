/*
 * Forks a child that runs the given body and watches it over two pipes: records travel up to qvtk,
 * one-byte answers come down, and a small shared mapping tells of a lost channel. In qvtk a loop
 * drains records, tracks the calls begun and their deadline, and sleeps in ppoll until data, a
 * signal or the deadline. Once the child is reaped, the rest of the pipe is read, surviving
 * descendants are killed and the outcome is filled in. A WatchSignals must exist before the fork,
 * since its handlers note the ending signal in one process-wide variable that the loop polls.
 */
#include "keeper_child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include "check_watchdog.h"

namespace qvtk {

namespace {

// Holds the first ending signal only, set by the handler or by takePending; later ones leave it
// alone, and constructing a WatchSignals clears it.
volatile sig_atomic_t interruptedBy = 0;

void onInterruption(int signal) {
    if (!interruptedBy) {
        interruptedBy = signal;
    }
}

// Does nothing, but has to be installed: a SIGCHLD left at its default action is discarded and
// would not wake ppoll when the child ends.
void onChild(int) {}

// Ending a thousand processes takes a few rounds of /proc, each a fraction of a second.
constexpr long leftoversAllowanceMs = 60000;
// A copy of the child ends as a failed exec would.
constexpr int copyExitStatus = 127;

// The group takes in what the keeper started and left in it; the second kill reaches the child
// even when the group does not exist.
void killChild(pid_t child) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
}

std::string inside(const std::string& call) {
    return call.empty() ? "" : " inside " + call;
}

} // namespace

// Kinds passed to ask must be listed here: for any other kind qvtk writes no answer, and the child
// would block in its read.
bool isChildQuestion(char kind) {
    return kind == childClaim;
}

WatchSignals::WatchSignals() {
    interruptedBy = 0;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : signals_) {
        sigaddset(&blocked, signal);
    }
    // Blocked before the handlers go in, so that from here on a handler runs only where waitMask
    // lets the signal through.
    sigprocmask(SIG_BLOCK, &blocked, &saved_);
    // Built from the caller's mask, so an ending signal that the caller had blocked stays blocked
    // during the wait too.
    waitMask_ = saved_;
    sigdelset(&waitMask_, SIGCHLD);
    for (size_t i = 0; i < std::size(signals_); ++i) {
        sigaction(signals_[i], nullptr, &previous_[i]);
        // SIGCHLD gets its handler even when the caller ignored it: with SIGCHLD ignored, the
        // kernel reaps children itself and waitpid would lose the exit status.
        if (signals_[i] != SIGCHLD && previous_[i].sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = signals_[i] == SIGCHLD ? &onChild : &onInterruption;
        sigemptyset(&action.sa_mask);
        sigaction(signals_[i], &action, nullptr);
    }
}

void WatchSignals::restore() {
    for (size_t i = 0; i < std::size(signals_); ++i) {
        sigaction(signals_[i], &previous_[i], nullptr);
    }
    // The mask comes last, so that a signal still pending is delivered under the caller's
    // disposition and not to the handlers here.
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

int WatchSignals::interruption() {
    return interruptedBy;
}

void WatchSignals::takePending() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : signals_) {
        if (signal != SIGCHLD) {
            sigaddset(&ending, signal);
        }
    }
    const struct timespec now = {0, 0};
    // The zero timeout makes this a poll: it removes one pending signal without running its
    // handler, or returns -1 at once. It relies on the signals being blocked.
    const int signal = sigtimedwait(&ending, nullptr, &now);
    if (signal > 0 && !interruptedBy) {
        interruptedBy = signal;
    }
}

// The descriptor must be non-blocking, or the read after the last byte would hang. True means that
// more may come: the pipe is empty for now, or the chunks are used up. An interrupted read uses up
// one chunk.
bool drainRecords(int fd, RecordReader& reader, int chunks) {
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

// Must be constructed in the child, after the fork: the pid taken here is what later tells the
// child from copies of it.
ChildChannel::ChildChannel(int channel, int answers, CheckProcessState* state)
    : writer_(channel), answers_(answers), state_(state), owner_(getpid()) {}

void ChildChannel::send(char kind, size_t index, long value, const std::string& text) {
    if (!writer_.send(kind, index, value, text)) {
        channelLost();
    }
}

// Blocks until qvtk answers. If qvtk is gone, the read meets the end of the pipe and returns 0,
// which counts as a no.
bool ChildChannel::ask(char kind, size_t index, long value, const std::string& text) {
    send(kind, index, value, text);
    char answer = 0;
    ssize_t n;
    while ((n = read(answers_, &answer, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 && answer == '+';
}

void ChildChannel::beginSpan(long allowanceMs, const std::string& what) {
    ++sequence_;
    send(recordSpan, 0, allowanceMs, what);
}

void ChildChannel::endSpan() {
    send(recordReturned, 0, 0, "");
}

// The order matters: the code record amends the failure received just before it, and is ignored
// when there is none.
void ChildChannel::sendFailure(const Failure& failure) {
    send(childFailure, 0, long(failure.status()), failure.what());
    if (failure.hasCode()) {
        send(childFailureCode, failure.recordInMessage() ? 1 : 0, long(failure.code()), failure.errorData());
    }
}

void ChildChannel::finish() {
    endLeftovers(true);
    fflush(stdout);
    send(childEnd, 0, 0, "");
    // Leaves without running exit handlers or static destructors, so no code of the keeper runs
    // after the end record.
    _exit(0);
}

void ChildChannel::channelLost() {
    // The pipe can no longer carry the news, so the pid goes into shared memory. Leftovers are
    // then ended without a report, since a send would fail and lead back here.
    state_->channelLostBy = getpid();
    endLeftovers(false);
    _exit(1);
}

void ChildChannel::copyReturned(const char* call) {
    // Bypasses send: if the channel were lost, send would have this copy note itself in the shared
    // state and kill its own descendants. The result is ignored, as the copy ends either way.
    writer_.send(childCopy, 0, 0, call);
    _exit(copyExitStatus);
}

// The child is the subreaper of everything the keeper started.
void ChildChannel::endLeftovers(bool report) {
    reserve_.release();
    if (report) {
        beginSpan(leftoversAllowanceMs, "ending the processes left by the keeper");
    }
    const Leftovers leftovers = killDescendants();
    if (!report) {
        return;
    }
    endSpan();
    for (const Process& process : leftovers.processes) {
        send(childLeftover, 0, long(process.pid), process.name);
    }
    if (!leftovers.failure.empty()) {
        send(childLeftover, 0, -1, leftovers.failure);
    }
}

// The order of the tests is the rule: qvtk's own reasons come before the wait status. A child
// killed at its deadline has died of signal 9, but the text in stopped is returned before that
// signal is looked at.
std::string ChildOutcome::how() const {
    if (ended) {
        return "";
    }
    if (interruptedBy) {
        return std::string("qvtk ended the keeper's process on ") + strsignal(interruptedBy) + inside(inCall);
    }
    if (!stopped.empty()) {
        return stopped;
    }
    if (garbled) {
        return "something other than records reached qvtk's channel" + inside(inCall);
    }
    if (channelLost) {
        return "the keeper closed qvtk's channel" + inside(inCall);
    }
    if (WIFSIGNALED(waitStatus)) {
        return "the keeper's process was killed by signal " + std::to_string(WTERMSIG(waitStatus)) + " (" +
               strsignal(WTERMSIG(waitStatus)) + ")" + inside(inCall);
    }
    if (WIFEXITED(waitStatus)) {
        return "the keeper's process ended (exit status " + std::to_string(WEXITSTATUS(waitStatus)) + ")" +
               inside(inCall);
    }
    return "the keeper's process ended early" + inside(inCall);
}

ChildOutcome runKeeperChild(const std::function<void(ChildChannel&)>& body, ChildWatcher& watcher,
                            WatchSignals& signals) {
    int channel[2];
    int answers[2];
    // Close-on-exec keeps the pipe ends out of programs the keeper executes, which could otherwise
    // hold the channel open.
    if (pipe2(channel, O_CLOEXEC) != 0) {
        throw Failure(exitKeeper, std::string("cannot start the keeper's process: pipe: ") + strerror(errno));
    }
    if (pipe2(answers, O_CLOEXEC) != 0) {
        const int error = errno;
        close(channel[0]);
        close(channel[1]);
        throw Failure(exitKeeper, std::string("cannot start the keeper's process: pipe: ") + strerror(error));
    }
    // Shared and anonymous, so that what the child writes after the fork is seen by qvtk.
    void* shared =
        mmap(nullptr, sizeof(CheckProcessState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto closeAll = [&]() {
        for (int fd : {channel[0], channel[1], answers[0], answers[1]}) {
            close(fd);
        }
    };
    if (shared == MAP_FAILED) {
        const int error = errno;
        closeAll();
        throw Failure(exitKeeper, std::string("cannot start the keeper's process: mmap: ") + strerror(error));
    }
    auto* state = static_cast<CheckProcessState*>(shared);
    state->channelLostBy = 0;
    struct sigaction pipeWas;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Done before the fork so that the child inherits it: a write to a lost channel then fails and
    // reaches channelLost instead of killing the child.
    sigaction(SIGPIPE, &ignore, &pipeWas);
    const bool adopts = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    // Text still buffered at the fork would be copied into the child and printed a second time by
    // its own flush.
    fflush(stdout);
    fflush(stderr);
    const pid_t qvtkPid = getpid();
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        sigaction(SIGPIPE, &pipeWas, nullptr);
        munmap(shared, sizeof(CheckProcessState));
        closeAll();
        throw Failure(exitKeeper, std::string("cannot start the keeper's process: fork: ") + strerror(error));
    }
    if (child == 0) {
        close(channel[0]);
        // While the child held this write end itself, ask would never see the end of the pipe
        // after qvtk's death.
        close(answers[1]);
        signals.restore();
        // A group of its own: a keeper that signals its group reaches only its own process. It
        // ends with qvtk, and whatever the keeper starts and orphans becomes its child.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl; a changed parent pid
        // shows that qvtk was gone before it.
        if (getppid() != qvtkPid) {
            _exit(1);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ChildChannel channelEnd(channel[1], answers[0], state);
        try {
            body(channelEnd);
        } catch (const Failure& failure) {
            channelEnd.sendFailure(failure);
        } catch (const std::exception& error) {
            channelEnd.sendFailure(Failure(exitKeeper, std::string("an exception escaped: ") + error.what()));
        } catch (...) {
            channelEnd.sendFailure(Failure(exitKeeper, "a non-standard exception escaped"));
        }
        // Reached after a failure as well, so an outcome can have ended set and still carry a
        // failure.
        channelEnd.finish();
    }
    // Also done by the child; whichever process runs first, the group exists before killChild
    // needs it.
    setpgid(child, child);
    close(channel[1]);
    close(answers[0]);
    fcntl(channel[0], F_SETFL, O_NONBLOCK);

    ChildOutcome outcome;
    RecordReader reader;
    Watchdog watchdog;
    // Used as a stack: a call inside a span lies on top of it, and what is on top at the end is
    // named as the call in progress.
    std::vector<std::string> calls; // the calls and runs begun and not returned
    bool open = true;
    bool alive = true;
    bool reaped = false;
    bool stop = false;
    std::string stopWhy;
    auto take = [&](const Record& record) {
        // Processes forked from the child inherit the channel. Their records are counted and
        // dropped before they can move the deadline, the call stack or the watcher.
        if (record.pid != long(child)) {
            ++outcome.dropped;
            if (record.kind == childCopy) {
                outcome.copies.push_back(record.text + " in process " + std::to_string(record.pid));
            }
            return;
        }
        watchdog.note(record);
        if (isChildQuestion(record.kind)) {
            bool stopNow = false;
            std::string why;
            const char answer = watcher.answer(record, child, &stopNow, &why) ? '+' : '-';
            // The first stop wins. The answer is still written, and the loop kills the child once
            // this batch of records is taken.
            if (stopNow && !stop) {
                stop = true;
                stopWhy = why;
            }
            // A question found after the child was reaped still goes to the watcher, but no answer
            // is written.
            if (alive && write(answers[1], &answer, 1) != 1) {
                // The child is gone; its end tells the rest.
            }
            return;
        }
        switch (record.kind) {
        case recordCall:
        case recordSpan:
            calls.push_back(record.text);
            break;
        case recordReturned:
            if (!calls.empty()) {
                calls.pop_back();
            }
            break;
        case childLeftover:
            if (record.value < 0) {
                outcome.leftoverFailure = record.text;
            } else {
                outcome.leftovers.push_back({pid_t(record.value), record.text});
            }
            break;
        case childFailure:
            outcome.failures.emplace_back(ExitStatus(record.value), record.text);
            break;
        case childFailureCode:
            if (!outcome.failures.empty()) {
                const Failure& last = outcome.failures.back();
                outcome.failures.back() = Failure(last.status(), last.what(), int32_t(record.value),
                                                  record.text, record.index != 0);
            }
            break;
        case childEnd:
            outcome.ended = true;
            break;
        default:
            watcher.take(record);
            break;
        }
    };
    auto takeRecords = [&](int chunks) {
        if (open) {
            open = drainRecords(channel[0], reader, chunks);
        }
        Record record;
        while (reader.next(&record)) {
            take(record);
        }
        outcome.garbled = reader.garbled();
    };
    for (;;) {
        // At most 16 chunks of 4 KiB, 64 KiB in all, are read before the stop, the child's end,
        // the interruption and the deadline are looked at again.
        takeRecords(16);
        if (stop) {
            outcome.stopped = stopWhy;
            killChild(child);
            break;
        }
        if (waitpid(child, &outcome.waitStatus, WNOHANG) == child) {
            reaped = true;
            break;
        }
        // The signals are blocked here, so one that arrives after this test stays pending and
        // interrupts the ppoll below instead of being missed.
        if (WatchSignals::interruption()) {
            killChild(child);
            break;
        }
        const int64_t left = watchdog.deadline() - nowMs();
        if (left <= 0) {
            outcome.stopped = watchdog.expired();
            outcome.deadline = true;
            killChild(child);
            break;
        }
        // After the pipe's end the descriptor becomes -1, which poll skips; a closed pipe would
        // report a hang-up at once and make the loop spin.
        struct pollfd wait = {open ? channel[0] : -1, POLLIN, 0};
        // Milliseconds split into seconds and nanoseconds: 2500 left gives 2 s and 500000000 ns.
        const struct timespec timeout = {time_t(left / 1000), long(left % 1000) * 1000000};
        ppoll(&wait, 1, &timeout, signals.waitMask());
    }
    // Waits for a child just killed. One already reaped by the loop is skipped, as its status is
    // in hand.
    while (!reaped && waitpid(child, &outcome.waitStatus, 0) < 0 && errno == EINTR) {
    }
    alive = false;
    // What the pipe holds is all there is once the child has ended (a full pipe is 64 KiB).
    takeRecords(256);
    // Taken after the drain, so that a return record still in the pipe has removed its call first.
    outcome.inCall = calls.empty() ? "" : calls.back();
    // Whatever outlived the child is now a child of qvtk, which has the last word on it.
    const Leftovers leftovers = killDescendants();
    for (const Process& process : leftovers.processes) {
        outcome.leftovers.push_back(process);
    }
    // Without adoption, orphans may have escaped the search, so this message replaces any other;
    // otherwise the child's own report is kept over qvtk's.
    if (!adopts) {
        outcome.leftoverFailure = "qvtk could not become the subreaper of the keeper's processes";
    } else if (outcome.leftoverFailure.empty()) {
        outcome.leftoverFailure = leftovers.failure;
    }
    // Descendants may have written between the first drain and their end; this picks up copies
    // that reported themselves late.
    takeRecords(256);
    close(channel[0]);
    close(answers[1]);
    // Compared with the child's pid, because a forked copy that loses the channel writes its own
    // pid there.
    outcome.channelLost = state->channelLostBy == child;
    munmap(shared, sizeof(CheckProcessState));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    outcome.interruptedBy = WatchSignals::interruption();
    sigaction(SIGPIPE, &pipeWas, nullptr);
    return outcome;
}

} // namespace qvtk
