// Load-time build of the standard-directory table. Each deliverable calls this from a static
// initialiser so that its table exists before any of its code is called from outside.
#ifndef QVSYSQ_LOAD_TIME_H
#define QVSYSQ_LOAD_TIME_H

namespace qvsysq {

// Asks the table for itself with a throw-away status record. Never throws: a build left by an
// exception is tried again by the next query.
void buildTableAtLoad();

} // namespace qvsysq

#endif
