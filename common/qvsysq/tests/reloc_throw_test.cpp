// A relocation library whose entry point throws (reloc-throw fixture, found through the run path):
// the build is left undone and the next call of the table builds it afresh.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "qverr/scoped_status.h"
#include "qvsysq/load_time.h"
#include "qvsysq/stdpath.h"
#include "qvsysq/stdpath_build.h"
#include "qvsysq/stdpath_defaults.h"
#include "qvsysq/stdpath_table.h"
#include "relocation_env.h"
#include "test_support.h"

namespace {

qvtest::RelocationEnvironment* const environment = qvtest::addRelocationEnvironment("relocthrow");

std::vector<std::string> offeredNames() {
    return environment->offered();
}

using qvtest::relocationLibraryIsLoaded;

} // namespace

// One test: the table of the process is built once, so the steps must run in this order.
TEST(ThrowingRelocation, BuildLeftByAnExceptionIsDoneAgainByTheNextCall) {
    setenv("QVTEST_RELOCATION_THROW", "bindir", 1);
    // The load-time build lets nothing escape.
    qvsysq::buildTableAtLoad();
    EXPECT_FALSE(relocationLibraryIsLoaded());

    qverr::LocalStatus status;
    try {
        qvsysq::stdPathTable(&status);
        ADD_FAILURE() << "instance returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "relocation of bindir failed");
    }
    EXPECT_EQ(status.code, 0);
    EXPECT_FALSE(relocationLibraryIsLoaded());
    EXPECT_THROW(qvsysq::get_sysconfdir(), std::runtime_error);

    unsetenv("QVTEST_RELOCATION_THROW");
    const StdPathTable& table = qvsysq::stdPathTable(&status);
    EXPECT_EQ(status.code, 0);
    EXPECT_FALSE(relocationLibraryIsLoaded());
    // Nothing of the abandoned builds is left: each name once, with the last build's reply.
    ASSERT_EQ(table.count(), qvsysq::stdPathDefaultCount);
    std::vector<std::string> lastBuild;
    for (size_t i = 0; i < table.count(); ++i) {
        const std::string name = textOf(table.entry(i).name);
        EXPECT_EQ(name, qvsysq::stdPathDefaults[i].name);
        EXPECT_EQ(textOf(table.entry(i).value), "/relocated/" + name);
        lastBuild.push_back(name);
    }
    EXPECT_EQ(qvsysq::get_bindir(), "/relocated/bindir");

    // Three abandoned builds up to bindir, then one whole build, then none.
    std::vector<std::string> expected;
    for (int build = 0; build < 3; ++build) {
        expected.insert(expected.end(), {"prefixdir", "execprefixdir", "bindir"});
    }
    expected.insert(expected.end(), lastBuild.begin(), lastBuild.end());
    EXPECT_EQ(offeredNames(), expected);
}
