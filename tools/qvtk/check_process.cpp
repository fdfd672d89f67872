#include "check_process.h"

#include <signal.h>
#include <sys/prctl.h>

#include "checks.h"
#include "stdout_capture.h"

namespace qvtk {

namespace {

// Ending a thousand processes takes a few rounds of /proc, each a fraction of a second.
constexpr long leftoversAllowanceMs = 60000;
// A copy of the check process ends as a failed exec would.
constexpr int copyExitStatus = 127;

} // namespace

CheckProcess::CheckProcess(RecordWriter& writer, CheckProcessState* state)
    : writer_(writer), state_(state), owner_(getpid()) {}

void CheckProcess::begin(size_t check) {
    current_ = check;
    send(recordBegin, current_, 0, "");
}

void CheckProcess::result(size_t check, bool passed, const std::string& detail) {
    send(recordResult, check, passed, detail);
}

void CheckProcess::beginSpan(long allowanceMs, const std::string& what) {
    send(recordSpan, current_, allowanceMs, what);
}

void CheckProcess::endSpan() {
    send(recordReturned, current_, 0, "");
}

void CheckProcess::end(bool readOnly, const std::string& notRun) {
    endLeftovers(true);
    send(recordReadOnly, 0, readOnly, "");
    send(recordNotRun, 0, 0, notRun);
    send(recordEnd, 0, 0, "");
}

// Every record goes through here.
void CheckProcess::send(char kind, size_t index, long value, const std::string& text) {
    if (!writer_.send(kind, index, value, text)) {
        channelLost();
    }
}

void CheckProcess::channelLost() {
    state_->channelLostBy = getpid();
    endLeftovers(false);
    _exit(1);
}

void CheckProcess::copyReturned(const char* call) {
    writer_.send(recordCopy, current_, 0, call);
    _exit(copyExitStatus);
}

// This process is the subreaper of everything the keeper started.
void CheckProcess::endLeftovers(bool report) {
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
        send(recordLeftover, 0, long(process.pid), process.name);
    }
    if (!leftovers.failure.empty()) {
        send(recordLeftover, 0, -1, leftovers.failure);
    }
}

void runCheckProcess(const Options& options, const std::string& path, int channel, pid_t qvtkPid,
                     CheckProcessState* state) {
    // A process group of its own: a keeper that signals its group reaches only the check. The
    // check ends with qvtk, and whatever the keeper starts and orphans becomes its child, so that
    // the census finds it and the end reaps it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != qvtkPid) {
        _exit(1);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    RecordWriter writer(channel);
    {
        CheckProcess process(writer, state);
        StdoutCapture capture(60);
        const CheckOutcome outcome = runChecks(options, path, process, capture);
        capture.restore();
        process.end(outcome.readOnly, outcome.notRun);
    }
    _exit(0);
}

} // namespace qvtk
