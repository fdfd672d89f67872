// The table's build with the reloc-table fixture library (found through this binary's run path).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "qverr/platform.h"
#include "qverr/scoped_status.h"
#include "qvsysq/load_time.h"
#include "qvsysq/stdpath.h"
#include "qvsysq/stdpath_table.h"
#include "test_support.h"

namespace {

std::string logPath;

// Runs before any test, so before the table is built.
class RelocationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        logPath = "/tmp/qvsysq-reloc-" + std::to_string(getpid()) + ".log";
        unlink(logPath.c_str());
        setenv("QVTEST_RELOCATIONS_LOG", logPath.c_str(), 1);
        setenv("QVTEST_RELOCATIONS",
               "bindir=/opt/base/bin\nrunstatedir=/run/\nlocalstatedir=\nnotadir=/never", 1);
    }
    void TearDown() override { unlink(logPath.c_str()); }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new RelocationEnvironment);

std::vector<std::string> offeredNames() {
    std::vector<std::string> names;
    std::ifstream log(logPath);
    for (std::string line; std::getline(log, line);)
        names.push_back(line);
    return names;
}

} // namespace

TEST(RelocationLibrary, BuildOffersEachNameOnceInTableOrderPerProcess) {
    qvsysq::buildTableAtLoad();
    qverr::LocalStatus status;
    StdPathTable::instance(&status);
    StdPathTable::instance(&status);
    qvsysq::get_bindir();
    qvsysq::get_sysconfdir();
    qvsysq::buildTableAtLoad();
    EXPECT_EQ(offeredNames(),
              (std::vector<std::string>{
                  "prefixdir", "execprefixdir", "bindir", "sbindir", "libdir", "lib32dir", "lib64dir",
                  "nativelibdir", "multiarchlibdir", "libexecdir", "sharedstatedir", "datarootdir", "datadir",
                  "sysconfdir", "localstatedir", "runstatedir", "includedir", "docdir", "initddir"}));
}

TEST(RelocationLibrary, QueriesFollowTheLibraryAndOthersKeepDefaults) {
    EXPECT_EQ(qvsysq::get_bindir(), "/opt/base/bin");
    EXPECT_EQ(qvsysq::get_runstatedir(), "/run/");
    EXPECT_EQ(qvsysq::get_localstatedir(), "");
    EXPECT_EQ(qvsysq::get_sysconfdir(), "/etc");
    EXPECT_EQ(qvsysq::get_sharedstatedir(), "/var/lib");
    EXPECT_EQ(qvsysq::get_multiarchlibdir(), QV_MULTIARCH_LIBDIR);
}

TEST(RelocationLibrary, BuildLeavesNoTraceInCallersAndAddsNothing) {
    qverr::LocalStatus status;
    const StdPathTable& table = StdPathTable::instance(&status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(documentOf(status), "<none>");
    EXPECT_EQ(table.count(), 19u);
    EXPECT_EQ(table.relocationEntry, nullptr);
}
