// The checks of qvtk check, one row each: its name, what must hold before it runs, and its
// function. They run in the check process (check_process.h) in the order of the table; a record
// of the report channel names a check by its index here.
#ifndef QVTK_CHECKS_H
#define QVTK_CHECKS_H

#include <stddef.h>

#include <string>

#include "check_process.h"
#include "commands.h"
#include "stdout_capture.h"

namespace qvtk {

// The state of one run of the checks: the keeper and what the checks learnt of it.
class CheckRun;

// What must hold before a check runs. Each gate needs the ones above it; a check behind a gate
// that stays shut is reported as not run, with the reason why.
enum class CheckGate {
    none,
    loaded,      // the keeper was loaded
    version,     // it gives interface version 3
    recording,   // every required export is there, and recording hooks are installed through its setters
    initialised, // its first initialisation succeeded
};

struct Verdict {
    bool passed;
    std::string detail;
};

struct Check {
    const char* name;
    CheckGate gate;
    bool (CheckRun::*applies)() const; // null: whenever the gate is open; else only when it holds
    Verdict (CheckRun::*run)();
};

extern const Check checks[];
extern const size_t checkCount;

// What the report needs once the checks are over.
struct CheckOutcome {
    bool readOnly;      // the keeper exports no hook setter: only the read-only checks ran
    std::string notRun; // why the checks left did not run
};

// Runs every check in the check process, in the table's order and each behind its gate. The
// keeper's standard output goes to capture, which the check of it ends.
CheckOutcome runChecks(const Options& options, const std::string& path, CheckProcess& process,
                       StdoutCapture& capture);

} // namespace qvtk

#endif
