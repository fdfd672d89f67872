// The build of the standard-directory table (the defaults, then the relocation library)
// and the process-wide table, built once and handed out read-only.
#ifndef QVSYSQ_STDPATH_BUILD_H
#define QVSYSQ_STDPATH_BUILD_H

#include "qverr/status.h"
#include "qvsysq/stdpath_table.h"

namespace qvsysq {

// Appends the defaults for this processor, in table order. Nothing when status holds
// an error; memory full stops the rest (-52000).
void addDefaults(StdPathTable& table, qverr_StatusRecord* status);

// Fills an empty table: the defaults, then relocation by libqvrelocations.so.0 when it is
// installed (qvsysq/relocation.h). Failures land in status.
void buildStdPathTable(StdPathTable& table, qverr_StatusRecord* status);

// The process-wide table, built on the first call (thread-safe, once per process). Every call
// merges the build's outcome into status (qverr_copy): an error of the build is reported to
// every caller whose status does not already hold an error. A build left by an exception (from
// the relocation library) leaves nothing behind, and the next call builds afresh.
const StdPathTable& stdPathTable(qverr_StatusRecord* status);

} // namespace qvsysq

#endif
