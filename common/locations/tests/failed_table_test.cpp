// KronelLocations when the standard-directory table failed to build (reloc-fail fixture): every
// named query throws and every base directory falls back to its built-in value.
#include <gtest/gtest.h>

#include "locations/kronel_locations.h"
#include "relocation_env.h"

#if defined(__arm__)
#define MULTIARCH "/usr/lib/arm-linux-gnueabi"
#else
#define MULTIARCH "/usr/lib/x86_64-linux-gnu"
#endif

namespace {

// Every base directory is relocated before the failure, so a query that did not throw would show
// /never.
const auto* const environment = qvtest::addRelocationEnvironment(
    "locfail", {{"QVTEST_RELOCATIONS", "multiarchlibdir=/never\nsharedstatedir=/never\nsysconfdir=/never\n"
                                       "localstatedir=/never\nrunstatedir=/never\nbindir=/never"},
                {"QVTEST_RELOCATION_FAIL", "initddir"}});

} // namespace

TEST(FailedTable, EveryBaseDirectoryFallsBack) {
    const KronelLocations locations(true);
    EXPECT_EQ(locations.kronelDir(), MULTIARCH "/qv-kronel");
    EXPECT_EQ(locations.runtimeDir(), "/var/run/qv-kronel");
    EXPECT_EQ(locations.sysConfigDir(), "/etc");
    EXPECT_EQ(locations.persistDir(), "/var/lib/qv-kronel");
    EXPECT_EQ(locations.daemonPidFile(), "/var/run/qvkrmd.pid");
    EXPECT_EQ(locations.daemonBinary(), "/usr/bin/qvkrmd");
    EXPECT_EQ(locations.qvkrmdLogFile(), "/var/log/qvkrmd.log");
}
