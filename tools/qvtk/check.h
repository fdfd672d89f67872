// Conformance check of a keeper against the plug-in contract. Nothing of it writes a real clock:
// every check that could runs only behind the recording hooks. qvtk runs the checks (checks.h) in
// a check process of its own (check_process.h), watches its deadlines (check_watchdog.h) and
// writes the report from its records (check_report.h).
#ifndef QVTK_CHECK_H
#define QVTK_CHECK_H

#include "commands.h"
#include "failure.h"
#include "output.h"

namespace qvtk {

// Writes one result per check and the totals; exitSuccess only when every check passed.
int runCheck(const Options& options, Output& out);

} // namespace qvtk

#endif
