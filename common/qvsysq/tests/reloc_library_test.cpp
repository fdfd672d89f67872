// The table's build with the reloc-table fixture library (found through this binary's run path).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qverr/platform.h"
#include "qverr/scoped_status.h"
#include "qvsysq/load_time.h"
#include "qvsysq/stdpath.h"
#include "qvsysq/stdpath_build.h"
#include "qvsysq/stdpath_table.h"
#include "relocation_env.h"
#include "test_support.h"

namespace {

// Set before any test, so before the table is built.
qvtest::RelocationEnvironment* const environment = qvtest::addRelocationEnvironment(
    "reloc",
    {{"QVTEST_RELOCATIONS", "bindir=/opt/base/bin\nrunstatedir=/run/\nlocalstatedir=\nnotadir=/never"}});

std::vector<std::string> offeredNames() {
    return environment->offered();
}

} // namespace

// Mixes load-time builds, direct calls and named queries. The log still shows a single pass over
// the names, so the first call builds the table and the later ones reuse it.
TEST(RelocationLibrary, BuildOffersEachNameOnceInTableOrderPerProcess) {
    qvsysq::buildTableAtLoad();
    qverr::LocalStatus status;
    qvsysq::stdPathTable(&status);
    qvsysq::stdPathTable(&status);
    qvsysq::get_bindir();
    qvsysq::get_sysconfdir();
    qvsysq::buildTableAtLoad();
    EXPECT_EQ(offeredNames(), qvtest::standardDirectoryNames());
}

// An empty reply counts as a relocation: localstatedir becomes "" and does not fall back to its
// default. The trailing slash of "/run/" is kept as replied.
TEST(RelocationLibrary, QueriesFollowTheLibraryAndOthersKeepDefaults) {
    EXPECT_EQ(qvsysq::get_bindir(), "/opt/base/bin");
    EXPECT_EQ(qvsysq::get_runstatedir(), "/run/");
    EXPECT_EQ(qvsysq::get_localstatedir(), "");
    EXPECT_EQ(qvsysq::get_sysconfdir(), "/etc");
    EXPECT_EQ(qvsysq::get_sharedstatedir(), "/var/lib");
    EXPECT_EQ(qvsysq::get_multiarchlibdir(), QV_MULTIARCH_LIBDIR);
}

// A count of 19 shows that the scripted notadir gained no entry. The library is needed only during
// the build and is unloaded by the time the caller gets the table.
TEST(RelocationLibrary, BuildLeavesNoTraceInCallersAndAddsNothing) {
    qverr::LocalStatus status;
    const StdPathTable& table = qvsysq::stdPathTable(&status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(documentOf(status), "<none>");
    EXPECT_EQ(table.count(), 19u);
    EXPECT_FALSE(qvtest::relocationLibraryIsLoaded());
}

// buildStdPathTable fills the table it is given and does not reuse an earlier result, so two
// tables cost 2 * 19 = 38 offers.
TEST(RelocationLibrary, EveryBuildOfAFreshTableAsksTheLibraryAgain) {
    qverr::LocalStatus status;
    StdPathTable first;
    qvsysq::buildStdPathTable(first, &status);
    StdPathTable second;
    qvsysq::buildStdPathTable(second, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_FALSE(qvtest::relocationLibraryIsLoaded());
    const std::vector<std::string>& names = qvtest::standardDirectoryNames();
    std::vector<std::string> twice = names;
    twice.insert(twice.end(), names.begin(), names.end());
    EXPECT_EQ(offeredNames(), twice);
    for (const StdPathTable* table : {&first, &second}) {
        ASSERT_EQ(table->count(), 19u);
        // Indexes follow the table order: 2 is bindir, 13 sysconfdir, 14 localstatedir and 15
        // runstatedir. sysconfdir has no scripted reply and shows the default.
        EXPECT_EQ(textOf(table->entry(2).value), "/opt/base/bin");
        EXPECT_EQ(textOf(table->entry(15).value), "/run/");
        EXPECT_EQ(textOf(table->entry(14).value), "");
        EXPECT_EQ(textOf(table->entry(13).value), "/etc");
    }
}
