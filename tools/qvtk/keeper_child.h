// The keeper in a child process of qvtk, and qvtk's watch over it, for a command that lets a
// keeper write a clock and must put the clock back whatever the keeper does: the child sends
// records through a pipe (check_protocol.h); qvtk holds every keeper call to a deadline
// (check_watchdog.h), answers the child's questions (a clock about to be written for the first
// time) before the child goes on, ends the child at once on SIGINT, SIGTERM, SIGHUP or
// SIGQUIT, and learns how the child ended. What the keeper left running is ended before
// runKeeperChild returns, so that nothing of it can write a clock after that.
#ifndef QVTK_KEEPER_CHILD_H
#define QVTK_KEEPER_CHILD_H

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "census.h"
#include "check_process.h"
#include "check_protocol.h"
#include "failure.h"

namespace qvtk {

// Records of the child besides the watchdog's (recordCall, recordSpan, recordReturned).
enum ChildRecordKind : char {
    childClaim = 'Q', // question: index a clock of the child's, text what it is; about to be written first
    childStepEnded = 'D', // index the clock, value 0 when the step was made, text the step in ns
    childModes = 'M',     // index the clock, value modes written that qvtk does not put back
    childLeftover = 'L',  // value the pid (-1: text says why some may remain), text the name
    childCopy = 'X',      // a copy of the child came back from the keeper call named in the text
    childFailure = 'Z',   // the run failed: value the exit status, text the message
    childFailureCode =
        'z',        // its status: value the code, text the error data, index 1: shown with --json alone
    childEnd = 'E', // the child's body ran to its end
};

// Whether a record of this kind waits for qvtk's answer.
bool isChildQuestion(char kind);

// While qvtk watches a child, it waits in ppoll with SIGCHLD let through, and a signal that
// would end qvtk ends the child first (the child, in a group of its own, does not get the
// terminal's). Dispositions ignored by qvtk's caller stay ignored. Outside that wait the signals
// are blocked: one that arrives while qvtk puts a clock back waits until takePending.
class WatchSignals {
public:
    WatchSignals();
    ~WatchSignals() { restore(); }
    WatchSignals(const WatchSignals&) = delete;
    WatchSignals& operator=(const WatchSignals&) = delete;

    // Also what the child does first: the keeper gets qvtk's caller's dispositions.
    void restore();

    const sigset_t* waitMask() const { return &waitMask_; }
    // The first of the ending signals that arrived since construction, 0 when none did.
    static int interruption();
    // Takes an ending signal that is pending (arrived while blocked) as the interruption.
    void takePending();

private:
    static constexpr int signals_[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction previous_[std::size(signals_)];
    sigset_t saved_;
    sigset_t waitMask_;
};

// Reads what the pipe holds now, up to chunks of 4 KiB, so that a writer that never stops cannot
// keep qvtk from its deadlines; false at the pipe's end.
bool drainRecords(int fd, RecordReader& reader, int chunks);

// The child's end of the channel, and the one way into the keeper.
class ChildChannel {
public:
    ChildChannel(int channel, int answers, CheckProcessState* state);

    // Whether this is the child itself, not a process the keeper forked from it.
    bool owner() const { return getpid() == owner_; }

    // A record; a child that has lost its channel ends what the keeper left and exits.
    void send(char kind, size_t index, long value, const std::string& text);
    // A question: true when qvtk said yes, false when it said no or is gone.
    bool ask(char kind, size_t index, long value, const std::string& text);

    // Every entry into the keeper: qvtk gives it allowanceMs. An exception that the keeper lets
    // out becomes a Failure (exit 3); a copy of the child that comes back from the call says so
    // and ends.
    template <typename Body> void call(const char* name, Body&& body, long allowanceMs = callAllowanceMs) {
        ++sequence_;
        send(recordCall, 0, allowanceMs, name);
        try {
            body();
        } catch (const Failure&) {
            throw;
        } catch (const std::exception& error) {
            throw Failure(exitKeeper, std::string(name) + " let an exception out: " + error.what());
        } catch (...) {
            throw Failure(exitKeeper, std::string(name) + " let a non-standard exception out");
        }
        returnedFrom(name);
        send(recordReturned, 0, 0, "");
    }

    // After a keeper call: a copy of the child that the keeper forked and let return says so and
    // ends, before it does anything else.
    void returnedFrom(const char* call) {
        if (!owner()) {
            copyReturned(call);
        }
    }

    // A run of calls (or a pause) that qvtk gives allowanceMs as a whole, and its end.
    void beginSpan(long allowanceMs, const std::string& what);
    void endSpan();

    // Counts the keeper calls and runs begun: two events with one number happened in one of them.
    unsigned long sequence() const { return sequence_; }

    // How the run failed, for qvtk to report.
    void sendFailure(const Failure& failure);

    // The end of the child: what the keeper left running is ended and named, standard output
    // flushed, then the end record.
    [[noreturn]] void finish();

private:
    [[noreturn]] void channelLost();
    [[noreturn]] void copyReturned(const char* call);
    void endLeftovers(bool report);

    RecordWriter writer_;
    int answers_;
    CheckProcessState* state_;
    const pid_t owner_;
    DescriptorReserve reserve_;
    unsigned long sequence_ = 0;
};

// qvtk's side: what it makes of the child's records and questions.
class ChildWatcher {
public:
    virtual ~ChildWatcher() = default;
    // A record of the child (not the watchdog's, not a question, not a leftover or the end).
    virtual void take(const Record& record) = 0;
    // A question of the child, also one found after the child ended (its answer then goes
    // nowhere). *stop set: end the child at once, with why in *why.
    virtual bool answer(const Record& record, pid_t child, bool* stop, std::string* why) = 0;
};

struct ChildOutcome {
    bool ended = false; // the child's body ran to its end
    int waitStatus = 0;
    std::string stopped;      // why qvtk ended the child: a deadline, or a watcher's stop
    bool deadline = false;    // stopped at a deadline
    int interruptedBy = 0;    // the signal that ended the child, through qvtk
    std::string inCall;       // the keeper call or run of calls in progress at the end, "" if none
    bool channelLost = false; // the child found its channel gone
    bool garbled = false;     // the channel carried something that is no record
    size_t dropped = 0;       // records of other processes
    std::vector<Process> leftovers;
    std::string leftoverFailure;
    std::vector<std::string> copies; // "CALL in process PID"
    std::vector<Failure> failures;   // what the child reported (at most one is sent)

    // How the child ended, when not at its end, as one clause ("the keeper's process was killed
    // by signal 11 (Segmentation fault) inside qvkrmtk_getTime"); "" when it ran to its end.
    std::string how() const;
};

// Forks the child, which runs body (a return or a Failure, which is sent, ends its run; then
// finish), and watches it until it has ended and every process it left is gone. The parent is a
// child subreaper meanwhile, so nothing the keeper starts escapes it. SIGPIPE is ignored while it
// watches, so that an answer to a child that is gone cannot end qvtk.
// signals, the caller's, hold from before the child starts until the caller has done what must
// not be cut short (putting the clocks back).
ChildOutcome runKeeperChild(const std::function<void(ChildChannel&)>& body, ChildWatcher& watcher,
                            WatchSignals& signals);

} // namespace qvtk

#endif
