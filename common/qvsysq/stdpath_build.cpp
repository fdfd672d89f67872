#include "qvsysq/stdpath_build.h"

#include "qverr/scoped_status.h"
#include "qvsysq/relocation.h"
#include "qvsysq/stdpath_defaults.h"

namespace {

// The outcome of the one build of the process, kept for every later caller. Created before the
// table, so it is destroyed after it.
qverr_StatusRecord& buildStatus() {
    static qverr::LocalStatus status;
    return status;
}

// The table counts as constructed before its build: a build left by an exception destroys the
// entries it added.
struct BuiltTable {
    explicit BuiltTable(qverr_StatusRecord* status) { qvsysq::buildStdPathTable(table, status); }
    StdPathTable table;
};

} // namespace

void qvsysq::addDefaults(StdPathTable& table, qverr_StatusRecord* status) {
    if (status->code < 0) {
        return;
    }
    // One array for the defaults instead of four growth steps.
    table.reserve(table.count() + stdPathDefaultCount, status);
    // The defaults are text of the program: the table refers to them instead of copying them.
    for (const StdPathDefault& directory : stdPathDefaults) {
        table.addLasting(directory.name, directory.value, status);
    }
}

void qvsysq::buildStdPathTable(StdPathTable& table, qverr_StatusRecord* status) {
    addDefaults(table, status);
    relocateFromLibrary(table, status);
}

const StdPathTable& qvsysq::stdPathTable(qverr_StatusRecord* status) {
    qverr_StatusRecord& built = buildStatus();
    // Function-local static: built once, concurrent first callers wait; a build that throws is
    // retried by the next call.
    static const BuiltTable instance(&built);
    qverr_copy(status, &built, nullptr);
    return instance.table;
}
