#include "qvsysq/load_time.h"

#include "qverr/scoped_status.h"
#include "qvsysq/stdpath_table.h"

void qvsysq::buildTableAtLoad() {
    // The outcome stays in the table's own build status; this record is only the ticket.
    qverr::LocalStatus status;
    StdPathTable::instance(&status);
}
