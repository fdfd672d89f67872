#include "qvsysq/load_time.h"

#include "qverr/scoped_status.h"
#include "qvsysq/stdpath_build.h"

void qvsysq::buildTableAtLoad() {
    // The outcome stays in the table's own build status; this record is only the ticket.
    qverr::LocalStatus status;
    // Nothing may leave a static initialiser (in a plug-in it would end the daemon inside dlopen).
    // A build left by an exception, from a throwing relocation library, stays undone, and the
    // next query of the table tries again.
    try {
        qvsysq::stdPathTable(&status);
    } catch (...) {
    }
}
