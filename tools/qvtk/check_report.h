// What qvtk makes of the records of its check process, and of how that process ended: one result
// per check, the notes on what the keeper left behind, and the report written from them.
#ifndef QVTK_CHECK_REPORT_H
#define QVTK_CHECK_REPORT_H

#include <stddef.h>

#include <string>
#include <vector>

#include "census.h"
#include "check_protocol.h"
#include "output.h"

namespace qvtk {

class CheckReport {
public:
    CheckReport();

    // Takes a record; one of another process than the check process is dropped, and blames its
    // check when it is a copy's.
    void take(const Record& record, long checkPid);

    // A process that the keeper left behind, killed and reaped.
    void addLeftover(const Process& process);
    // Why not every process left behind could be ended ("" when all were).
    void setLeftoverFailure(const std::string& failure) { leftoverFailure_ = failure; }
    // The channel carried something that is no record.
    void setGarbled(bool garbled) { garbled_ = garbled; }

    // A check process that did not end its run: the check it was in fails with the way it ended.
    // stopped: why qvtk stopped it, if it did; channelLost: it found its channel gone.
    void ending(int waitStatus, const std::string& stopped, bool channelLost);

    // A copy's call fails its check, whatever the check process itself made of it.
    void blameCopies();

    // The text form is one line per check; the JSON form an array of check objects. Returns how
    // many checks failed.
    int write(Output& out, const std::string& path) const;

private:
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

    std::vector<Result> results_;
    bool readOnly_ = false;
    bool ended_ = false;
    std::string notRun_ = "the check process ended early";
    long running_ = -1; // the check that began last and has no result
    std::vector<Copy> copies_;
    size_t dropped_ = 0; // records of any other process
    bool garbled_ = false;
    size_t leftoverCount_ = 0;
    std::string leftoverSample_; // the first few, "pid (name)"
    std::string leftoverFailure_;
};

} // namespace qvtk

#endif
