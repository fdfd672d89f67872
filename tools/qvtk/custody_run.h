// What a command that lets a keeper write its clocks for real (verify, follow) makes of the run in
// the keeper's process (keeper_child.h) once qvtk has put the clocks back (clock_custody.h): why it
// failed, what the keeper left running, what was put back through the keeper itself, and the exit
// status.
#ifndef QVTK_CUSTODY_RUN_H
#define QVTK_CUSTODY_RUN_H

#include <stdint.h>

#include <string>

#include "clock_custody.h"
#include "failure.h"
#include "keeper_child.h"
#include "output.h"

namespace qvtk {

// What was put back through the keeper itself at the end of the run: the correction it reported at
// the start, and the steps undone.
struct KeeperRestore {
    bool tried = false;
    bool correctionChanged = false;
    int32_t correction = 0;
    bool correctionRestored = false;
    int64_t netStep = 0;
    bool timeRestored = false;
};

// As the keeper's process sends it, and back.
std::string encodeRestore(const KeeperRestore& restore);
bool decodeRestore(const std::string& text, KeeperRestore* restore);

// "restored" (JSON) or the "restored: ..." line; nothing when it was not tried.
void writeKeeperRestore(const KeeperRestore& restore, Output& out);

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", or the number.
std::string signalName(int signal);

// "leftovers" (JSON): the processes the keeper left running, which qvtk ended.
void writeLeftovers(const ChildOutcome& outcome, Output& out);

// Why the run failed, with the exit status that says so; status exitSuccess when it did not.
Failure runFailure(const ChildOutcome& outcome, const ClockCustody& custody);

// The end of the run: writes the leftovers, "interrupted" and "passed" (figuresPassed and nothing
// else wrong), and returns the exit status (0, 4 when the figures did not pass, 128 + N after
// signal N) or throws the Failure that ended the run, or exitRestoreFailed when restored is false.
// who names the command ("qvtk verify").
int custodyExit(const std::string& who, bool restored, const ChildOutcome& outcome,
                const ClockCustody& custody, bool figuresPassed, Output& out);

} // namespace qvtk

#endif
