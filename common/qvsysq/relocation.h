// Relocation of standard directories by the optional library libqvrelocations.so.0: its loading,
// its entry point get_relocated_dir and the reply protocol, over a StdPathTable's primitives.
#ifndef QVSYSQ_RELOCATION_H
#define QVSYSQ_RELOCATION_H

#include "qverr/status.h"
#include "qvsysq/stdpath_table.h"

namespace qvsysq {

// get_relocated_dir(name, buffer, size): > 0 relocated (path in buffer), 0 keep, < 0 failure.
using RelocationEntry = int (*)(const char* name, char* buffer, int size);

// Loads libqvrelocations.so.0 and, when it has get_relocated_dir, relocates table through it;
// closes it however this is left (the entry point may throw). A missing library or entry point
// is no failure and leaves status alone.
void relocateFromLibrary(StdPathTable& table, qverr_StatusRecord* status);

// Offers each name once, in table order, to entry; stops offering after the first failure, which
// leaves -52006 (no error data) in status. Nothing when status holds an error.
void relocateAll(StdPathTable& table, RelocationEntry entry, qverr_StatusRecord* status);

// Asks entry about one name and applies the reply: replaces the entry's value in place, or adds
// the entry when there is none.
void relocateOne(StdPathTable& table, RelocationEntry entry, const char* name, qverr_StatusRecord* status);

} // namespace qvsysq

#endif
