// libsysclock as the daemon resolves it: the exports, version, name and the limits at load.
#include "sysclock_fixture.h"

#include <cerrno>
#include <cstring>

namespace sysclocktest {
namespace {

// Checks what the daemon sees of the library: which symbols resolve, the version, the name, the
// limits before initialisation, and how it logs. The first two tests use the session's plugin
// directly, while the others go through the fixture's keeper and the fake clock. Entries that the
// host looks up but the library does not export must come back as null pointers.
TEST(SysclockInterface, ResolvesEveryExportButNoConfigurationEntryOrNicHooks) {
    qvtesthost::PluginHost& daemonInstance = qvtesthost::session().plugin();
    EXPECT_NE(daemonInstance.getAPIVersion, nullptr);
    EXPECT_NE(daemonInstance.initialize, nullptr);
    EXPECT_NE(daemonInstance.getName, nullptr);
    EXPECT_NE(daemonInstance.getTime, nullptr);
    EXPECT_NE(daemonInstance.snapTime, nullptr);
    EXPECT_NE(daemonInstance.getCorrectionPerSecond, nullptr);
    EXPECT_NE(daemonInstance.setCorrectionPerSecond, nullptr);
    EXPECT_NE(daemonInstance.getMaxCorrectionPerSecond, nullptr);
    EXPECT_NE(daemonInstance.getMinCorrectionPerSecond, nullptr);
    EXPECT_NE(daemonInstance.isSeeded, nullptr);
    EXPECT_NE(daemonInstance.finalize, nullptr);
    EXPECT_NE(daemonInstance.setClockGettimeFunc, nullptr);
    EXPECT_NE(daemonInstance.setClockSettimeFunc, nullptr);
    EXPECT_NE(daemonInstance.setAdjtimexFunc, nullptr);
    EXPECT_EQ(daemonInstance.initializeWithPluginConfig, nullptr);
    EXPECT_EQ(daemonInstance.setClockAdjtimeFunc, nullptr);
    EXPECT_EQ(daemonInstance.setOpenFunc, nullptr);
    EXPECT_EQ(daemonInstance.setIoctlFunc, nullptr);
    // The core inside stays hidden.
    EXPECT_EQ(daemonInstance.symbol("qverr_raise"), nullptr);
    EXPECT_EQ(daemonInstance.symbol("qverr_componentName"), nullptr);
}

TEST(SysclockInterface, ReportsVersionThreeAndItsNameBeforeInitialisation) {
    qvtesthost::PluginHost& daemonInstance = qvtesthost::session().plugin();
    EXPECT_EQ(daemonInstance.getAPIVersion(), 3);
    char name[16];
    // The filler makes each byte that getName leaves alone recognisable.
    std::memset(name, 'X', sizeof(name));
    daemonInstance.getName(name);
    EXPECT_STREQ(name, "sysClock");
    // Exactly the name and its NUL are written.
    EXPECT_EQ(name[9], 'X');
    EXPECT_EQ(name[15], 'X');
}

TEST_F(SysclockTest, LimitsBeforeInitialisationAreTheBuiltInMaximum) {
    EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), 500000);
    EXPECT_EQ(keeper->getMinCorrectionPerSecond(), -500000);
    EXPECT_EQ(keeper->isSeeded(), 0);
    // The limits and isSeeded are answered without asking the kernel.
    EXPECT_TRUE(fakeclock::state().adjtimexCalls.empty());
}

TEST_F(SysclockTest, FinalizeChangesNothingAndTheVersionStays) {
    initializeCleanly();
    HostStatus status;
    keeper->setCorrectionPerSecond(250000, &status);
    ASSERT_EQ(status.code, 0);
    // Counted after the correction is set, so that a call made by finalize would show.
    const size_t calls = fakeclock::state().adjtimexCalls.size();
    keeper->finalize();
    EXPECT_EQ(fakeclock::state().adjtimexCalls.size(), calls);
    // The rate set before finalize stays in force: 250000 holds two whole tick units of 100000,
    // giving 10000 + 2, and the other 50000 is too small for a tick.
    EXPECT_EQ(fakeclock::state().kernelTick, 10002);
    EXPECT_EQ(keeper->getAPIVersion(), 3);
    EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), 500000);
    EXPECT_TRUE(logs().empty());
}

TEST_F(SysclockTest, LogsWithTheProcessDefaultIdentityAndFacility) {
    HostStatus status;
    // One above the maximum, which is refused with a single log line.
    keeper->setCorrectionPerSecond(500001, &status);
    // Takes the raw records because facility and ident are checked here.
    const std::vector<qvtesthost::SyslogRecord> records = qvtesthost::session().syslog().takeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].facility(), LOG_USER);
    EXPECT_EQ(records[0].ident, program_invocation_short_name);
}

} // namespace
} // namespace sysclocktest
