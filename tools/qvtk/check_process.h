// The check process: a child of qvtk that loads the keeper, runs the checks (checks.h) and sends
// every step through the report channel (check_protocol.h), so that qvtk can report whatever the
// keeper does to the process: crash it, end it, hang it, close the channel or fork it.
#ifndef QVTK_CHECK_PROCESS_H
#define QVTK_CHECK_PROCESS_H

#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "census.h"
#include "check_protocol.h"
#include "commands.h"

namespace qvtk {

// Where qvtk stops waiting for a keeper call, and for the check process between calls.
constexpr long callAllowanceMs = 10000;
constexpr long idleAllowanceMs = 10000;

// Shared with qvtk (an anonymous shared mapping): the one fact that cannot travel through a
// channel the keeper has closed.
struct CheckProcessState {
    volatile pid_t channelLostBy;
};

// Runs in the child: qvtkPid is the parent, channel the writing end of the report pipe.
[[noreturn]] void runCheckProcess(const Options& options, const std::string& path, int channel, pid_t qvtkPid,
                                  CheckProcessState* state);

// The check process's side of the report channel, and the one way into the keeper. Without its
// channel the check process has nothing left to do: it ends what the keeper left and exits.
class CheckProcess {
public:
    CheckProcess(RecordWriter& writer, CheckProcessState* state);

    // The check with this index begins; the calls after it are its calls.
    void begin(size_t check);
    void result(size_t check, bool passed, const std::string& detail);

    // A run of calls that qvtk gives allowanceMs as a whole, and its end.
    void beginSpan(long allowanceMs, const std::string& what);
    void endSpan();

    // Every entry into the keeper: qvtk learns of the call before it begins and after it returns
    // (it gives the call allowanceMs), and what a keeper must never let out is caught; false when
    // the body threw. A process other than this one coming back from the call is a copy that the
    // keeper forked and let return: it says so and ends before it does anything else.
    template <typename Body> bool call(const char* name, Body&& body, long allowanceMs = callAllowanceMs) {
        send(recordCall, current_, allowanceMs, name);
        bool returned = false;
        try {
            body();
            returned = true;
        } catch (const std::exception& error) {
            thrown_ += (thrown_.empty() ? "" : "; ") + std::string(name) + " threw \"" + error.what() + "\"";
        } catch (...) {
            thrown_ += (thrown_.empty() ? "" : "; ") + std::string(name) + " threw a non-standard exception";
        }
        if (getpid() != owner_) {
            copyReturned(name);
        }
        send(recordReturned, current_, 0, "");
        return returned;
    }

    // The exceptions that calls let out, "" when none did.
    const std::string& thrown() const { return thrown_; }

    // Given back just before a census (census.h), taken again after it.
    DescriptorReserve& reserve() { return reserve_; }

    // The end of the run: what the keeper left running is ended, then the flags the report needs
    // and the end mark.
    void end(bool readOnly, const std::string& notRun);

private:
    void send(char kind, size_t index, long value, const std::string& text);
    [[noreturn]] void channelLost();
    [[noreturn]] void copyReturned(const char* call);
    void endLeftovers(bool report);

    RecordWriter& writer_;
    CheckProcessState* state_;
    const pid_t owner_;  // a copy forked by the keeper has another pid
    size_t current_ = 0; // the check begun last
    std::string thrown_;
    DescriptorReserve reserve_;
};

} // namespace qvtk

#endif
