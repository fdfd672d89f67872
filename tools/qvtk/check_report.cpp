/*
 * Folds the check process's records into one result per check and prints them as text or JSON.
 * take() tracks which check is running, and when no end record came, ending() charges that check
 * with the way the process ended. setGarbled() has to precede ending(), which reads the flag, and
 * blameCopies() has to follow both, because it overwrites results that they set. write() changes
 * nothing in the report.
 */
#include "check_report.h"

#include <stdint.h>
#include <string.h>
#include <sys/wait.h>

#include "checks.h"

namespace qvtk {

namespace {

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

CheckReport::CheckReport() : results_(checkCount) {}

void CheckReport::take(const Record& record, long checkPid) {
    if (record.pid != checkPid) {
        ++dropped_;
        // The index is tested here because blameCopies() later uses it on results_ without a test
        // of its own.
        if (record.kind == recordCopy && record.index < checkCount) {
            copies_.push_back({record.index, record.pid, record.text});
        }
        return;
    }
    if (record.index >= checkCount) {
        return;
    }
    switch (record.kind) {
    case recordBegin:
        running_ = long(record.index);
        break;
    case recordResult:
        results_[record.index] = {true, record.value != 0, record.text};
        // A result for another check leaves the running one in place: with check 3 running, a
        // result for check 2 does not clear it, and an early end is still charged to check 3.
        running_ = running_ == long(record.index) ? -1 : running_;
        break;
    case recordReadOnly:
        readOnly_ = record.value != 0;
        break;
    case recordNotRun:
        notRun_ = record.text;
        break;
    case recordLeftover:
        // The sender marks a failure to end the leftovers with value -1, which cannot be the pid
        // of a process.
        if (record.value < 0) {
            leftoverFailure_ = record.text;
        } else {
            addLeftover({pid_t(record.value), record.text});
        }
        break;
    case recordEnd:
        ended_ = true;
        break;
    default:
        break;
    }
}

void CheckReport::addLeftover(const Process& process) {
    // Each process is counted but the first five are named: with seven, the note lists five and
    // adds "and 2 more".
    if (++leftoverCount_ <= 5) {
        leftoverSample_ +=
            (leftoverSample_.empty() ? "" : ", ") + std::to_string(process.pid) + " (" + process.name + ")";
    }
}

void CheckReport::ending(int waitStatus, const std::string& stopped, bool channelLost) {
    if (ended_) {
        return;
    }
    std::string how = "the check process ended early";
    // The order matters. A check process that finds its channel gone exits with status 1, so a
    // look at the wait status first would report an ordinary exit and hide the cause. The wait
    // status therefore decides last.
    if (!stopped.empty()) {
        how = stopped;
    } else if (garbled_) {
        how = "something other than records reached the report channel";
    } else if (channelLost) {
        how = "the keeper closed the report channel";
    } else if (WIFSIGNALED(waitStatus)) {
        how = "the keeper crashed (signal " + std::to_string(WTERMSIG(waitStatus)) + ", " +
              strsignal(WTERMSIG(waitStatus)) + ")";
    } else if (WIFEXITED(waitStatus)) {
        how = "the keeper ended the process (exit status " + std::to_string(WEXITSTATUS(waitStatus)) + ")";
    }
    if (running_ >= 0) {
        // The running check counts as run and failed. Checks that had not begun keep run false,
        // and write() gives them notRun_ as their detail.
        results_[size_t(running_)] = {true, false, how + " during this check"};
        notRun_ = how + " during \"" + std::string(checks[running_].name) + "\"";
    } else {
        notRun_ = how;
    }
}

void CheckReport::blameCopies() {
    for (const Copy& copy : copies_) {
        // This replaces even a pass. When several copies came back in the same check, the last one
        // recorded supplies the detail.
        results_[copy.index] = {true, false,
                                copy.call + " also returned in process " + std::to_string(copy.pid) +
                                    ", a copy of the check process that the keeper forked and let return "
                                    "instead of ending it; the copy was ended, its report dropped"};
    }
}

int CheckReport::write(Output& out, const std::string& path) const {
    int passed = 0, failed = 0;
    out.text("file", path);
    if (out.json()) {
        out.flag("readOnly", readOnly_);
        out.beginArray("checks");
    } else if (readOnly_) {
        out.line("note: the keeper exports no hook setter; only the read-only checks ran");
    }
    for (size_t i = 0; i < checkCount; ++i) {
        const Result& result = results_[i];
        // A check that did not run counts as failed, so the two totals add up to checkCount and a
        // run cut short cannot return 0 while checks are outstanding.
        const bool pass = result.run && result.passed;
        const std::string detail = result.run ? result.detail : "not run: " + notRun_;
        (pass ? passed : failed) += 1;
        out.line(std::string(pass ? "PASS " : "FAIL ") + checks[i].name + ": " + detail);
        if (out.json()) {
            out.beginObject(nullptr);
            out.text("check", checks[i].name);
            out.flag("passed", pass);
            out.flag("run", result.run);
            out.text("detail", detail);
            out.end();
        }
    }
    if (leftoverCount_) {
        out.line("note: " + plural(leftoverCount_, "process", "processes") +
                 " left by the keeper, killed and reaped at the end: " + leftoverSample_ +
                 (leftoverCount_ > 5 ? ", and " + std::to_string(leftoverCount_ - 5) + " more" : ""));
    }
    if (!leftoverFailure_.empty()) {
        out.line("note: not every process left by the keeper could be ended: " + leftoverFailure_);
    }
    if (dropped_) {
        out.line("note: " + plural(dropped_, "record", "records") +
                 " of other processes than the check process dropped from the report");
    }
    if (garbled_) {
        out.line("note: the report channel carried something that is no record; what followed was ignored");
    }
    if (out.json()) {
        // Closes the "checks" array opened before the loop, so that the totals land beside it and
        // not inside it.
        out.end();
        out.number("passed", passed);
        out.number("failed", failed);
        out.number("leftoverProcesses", int64_t(leftoverCount_));
        out.number("droppedRecords", int64_t(dropped_));
    }
    out.line(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
    return failed;
}

} // namespace qvtk
