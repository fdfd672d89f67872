// The plug-in configuration and the calls that need none: which configurations are taken, which
// are refused, and what a refused one leaves behind.
#include <string.h>
#include <syslog.h>

#include "keeper_fixture.h"

namespace nicclocktest {
namespace {

// Fixture on a fake PHC 0 that checks refusals against a working keeper. A test calls
// establishState() first, has a configuration refused, then calls expectStateKept(), which passes
// only if the refusal left both the seeded flag and the stored interface name untouched.
class ConfigTest : public KeeperTest {
protected:
    void SetUp() override {
        KeeperTest::SetUp();
        useFakeDevice(0);
    }

    // A working keeper on interface "qvtkept", stepped once.
    void establishState() {
        // The step is what seeds the keeper, so a refusal that cleared the flag would show. The
        // final logs() call drops the lines written so far; the tests then count exactly one line
        // per refusal.
        initializeOnFakeDevice(configFor("qvtkept"));
        HostStatus step;
        keeper().snapTime(1, &step);
        ASSERT_EQ(keeper().isSeeded(), 1);
        logs();
    }

    // The state of establishState() is still in force: seeded, and the device looked up by name.
    void expectStateKept() {
        // getTime is used because it works from the stored configuration: a name taken over from a
        // refused one would appear in lastName or make the read fail.
        EXPECT_EQ(keeper().isSeeded(), 1);
        int64_t time = 0;
        HostStatus status;
        keeper().getTime(&time, &status);
        EXPECT_EQ(status.code, 0);
        EXPECT_STREQ(qvtest_interpose.lastName, "qvtkept");
    }
};

// "NIC Clock" is nine characters and a NUL, ten bytes in all, so the comparison gives its length
// explicitly and name[10] must still hold the filler. The correction starts at 17 so that the 0
// written by the call is distinguishable from an untouched variable.
TEST_F(ConfigTest, VersionNameAndLimitsNeedNoInitialisation) {
    EXPECT_EQ(keeper().getAPIVersion(), 3);
    char name[16];
    memset(name, 'x', sizeof name);
    keeper().getName(name);
    EXPECT_EQ(std::string(name, 10), std::string("NIC Clock\0", 10));
    EXPECT_EQ(name[10], 'x');
    EXPECT_EQ(keeper().isSeeded(), 0);
    EXPECT_EQ(keeper().getMaxCorrectionPerSecond(), 0);
    EXPECT_EQ(keeper().getMinCorrectionPerSecond(), 0);
    int32_t correction = 17;
    HostStatus status;
    keeper().getCorrectionPerSecond(&correction, &status);
    EXPECT_EQ(correction, 0);
    EXPECT_EQ(status.code, 0);
    // No reallocation means that no error document was built.
    EXPECT_TRUE(status.reallocCalls.empty());
    keeper().finalize();
    EXPECT_EQ(keeper().getAPIVersion(), 3);
}

// A null pointer stands for an export the library lacks. The adjtimex setter must be absent: the
// allocation sweep's host takes a keeper that has it for one on the system clock.
TEST_F(ConfigTest, ExportsTheNicClockInterfaceOnly) {
    EXPECT_NE(keeper().initializeWithPluginConfig, nullptr);
    EXPECT_NE(keeper().setClockAdjtimeFunc, nullptr);
    EXPECT_NE(keeper().setOpenFunc, nullptr);
    EXPECT_NE(keeper().setIoctlFunc, nullptr);
    EXPECT_EQ(keeper().setAdjtimexFunc, nullptr);
}

TEST_F(ConfigTest, ConfigurationWithoutInterfaceIsRefusedAndChangesNothing) {
    establishState();
    // An absent member, members of the wrong type, a name only inside a nested object, an array at
    // the top level, text that is not JSON, and empty text. All of them must end in the same
    // message.
    const char* const configs[] = {
        "{}",
        R"({"interface":5})",
        R"({"interface":null})",
        R"({"interface":true})",
        R"({"interface":{"name":"lo"}})",
        R"({"nested":{"interface":"lo"}})",
        R"(["interface","lo"])",
        "not json",
        "",
    };
    for (const char* config : configs) {
        SCOPED_TRACE(config);
        // Taken anew for each configuration. An unchanged count afterwards shows that the refusal
        // came before any socket was opened to query an interface.
        const int sockets = qvtest_interpose.socketCalls;
        HostStatus status;
        keeper().initializeWithPluginConfig(config, &status);
        EXPECT_EQ(status.code, qverr_codeKeeperFailed);
        expectKeeperErrorData(status, kInitializationSource, "qverr_codeKeeperFailed");
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        expectErrnoLine(lines[0], LOG_ERR, "Ethernet interface was not specified. ");
        EXPECT_EQ(qvtest_interpose.socketCalls, sockets);
        expectStateKept();
    }
}

// Plain initialize carries no configuration text, so it must fail exactly as "{}" does, again
// without disturbing the earlier state.
TEST_F(ConfigTest, InitializeWithoutConfigurationReportsTheMissingInterface) {
    establishState();
    HostStatus status;
    keeper().initialize(&status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    expectKeeperErrorData(status, kInitializationSource, "qverr_codeKeeperFailed");
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_ERR, "Ethernet interface was not specified. ");
    expectStateKept();
}

// interfaceName holds 19 characters and a NUL. A longer name is refused whole rather than cut, as
// a cut name could name another interface.
TEST_F(ConfigTest, NamesOfTwentyOrMoreCharactersAreRefused) {
    establishState();
    // 20 is the shortest length refused. The prefix "qvt" takes three characters, so 20 gives
    // "qvt" and 17 times "n". The message must quote the full length, even for 300.
    for (size_t length : {20u, 21u, 64u, 300u}) {
        SCOPED_TRACE(length);
        const std::string name = "qvt" + std::string(length - 3, 'n');
        const int sockets = qvtest_interpose.socketCalls;
        HostStatus status;
        keeper().initializeWithPluginConfig(configFor(name).c_str(), &status);
        EXPECT_EQ(status.code, qverr_codeKeeperFailed);
        expectKeeperErrorData(status, kInitializationSource, "qverr_codeKeeperFailed");
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        expectErrnoLine(lines[0], LOG_ERR,
                        "Ethernet interface name of " + std::to_string(length) +
                            " characters is too long, at most 19 are allowed. ");
        EXPECT_EQ(qvtest_interpose.socketCalls, sockets);
        expectStateKept();
    }
}

// The names have 1, 15, 16 and 19 characters. An interface request holds IFNAMSIZ (16) bytes
// including the NUL, so the lookup sees at most 15 characters: the last two names both arrive as
// "qvtabcdefghijkl", and the final byte must be the NUL.
TEST_F(ConfigTest, NamesUpToNineteenCharactersAreTaken) {
    for (const std::string name : {"a", "qvtabcdefghijkl", "qvtabcdefghijklm", "qvtabcdefghijklmnop"}) {
        SCOPED_TRACE(name);
        HostStatus status;
        keeper().initializeWithPluginConfig(configFor(name).c_str(), &status);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(std::string(qvtest_interpose.lastName), name.substr(0, 15));
        EXPECT_EQ(qvtest_interpose.lastName[IFNAMSIZ - 1], '\0');
    }
}

// The name is taken as it stands between the quotes; escapes are not decoded.
TEST_F(ConfigTest, InterfaceNameIsTakenRaw) {
    HostStatus status;
    // In the raw string literal the backslash reaches the keeper as it is. A decoding parser would
    // look up "qvtA"; the expected name keeps all nine characters.
    keeper().initializeWithPluginConfig(R"({"interface":"qvt\u0041"})", &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_STREQ(qvtest_interpose.lastName, "qvt\\u0041");
}

TEST_F(ConfigTest, OnlyTheTopLevelMembersAreRead) {
    HostStatus status;
    // The nested members come first, so a plain search for the key would find "qvtnested". No
    // recorded clock set shows that the nested seedWithOsTime was ignored too.
    keeper().initializeWithPluginConfig(
        R"({"other":{"interface":"qvtnested","seedWithOsTime":true},"interface":"qvttop","x":[1,2]})",
        &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_STREQ(qvtest_interpose.lastName, "qvttop");
    EXPECT_TRUE(fakeDevice.settimes.empty());
}

} // namespace
} // namespace nicclocktest
