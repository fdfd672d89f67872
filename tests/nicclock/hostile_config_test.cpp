// Hostile plug-in configuration texts: whatever the daemon passes, initialisation ends with a code
// the keeper defines, the log lines and error data that go with it, and no descriptor left open.
// The randomised cases use fixed seeds; QV_RANDOM_ITERATIONS multiplies their count for long runs
// under the sanitizers.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "keeper_fixture.h"
#include "test_random.h"
#include "test_text.h"

namespace nicclocktest {
namespace {

const char kNotSpecified[] = "Ethernet interface was not specified. ";
const char kDevicePathOf[] = "PTP clock device path of ";
const char kDevicePath[] = "PTP clock device path ";
const char kBothNames[] = "Both interface and device are configured, only one of them may name the clock. ";
const LogLine kOpenMinusOneFailed{LOG_ERR,
                                  "Opening /dev/ptp-1 failed. errno: 2 \"No such file or directory\""};

std::string tooLongPrefix(size_t length) {
    return "Ethernet interface name of " + std::to_string(length) +
           " characters is too long, at most 19 are allowed. ";
}

template <size_t N> std::string withNul(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// line is before + name + after + "errno: N \"text\"", with name raw text of config (behind a
// quote) and within the longest characters that the keeper keeps.
void expectNameLine(const LogLine& line, const std::string& before, const std::string& after,
                    const std::string& config, size_t longest = 19) {
    ASSERT_EQ(line.text.rfind(before, 0), 0u) << line.text;
    const size_t end = line.text.rfind(after + "errno: ");
    ASSERT_NE(end, std::string::npos) << line.text;
    ASSERT_GE(end, before.size()) << line.text;
    const std::string name = line.text.substr(before.size(), end - before.size());
    EXPECT_LE(name.size(), longest) << line.text;
    EXPECT_NE(config.find("\"" + name), std::string::npos) << line.text;
    expectErrnoLine(line, LOG_ERR, before + name + after);
}

// The name the interface query carried, up to its NUL.
std::string queriedName() {
    return std::string(qvtest_interpose.lastName, strnlen(qvtest_interpose.lastName, IFNAMSIZ));
}

// 1 while the device opened last is still open, as the keeper keeps it with "keepDeviceOpen"; the
// fake device's descriptors are those of /dev/null, so a reused number is not mistaken for it.
int keptDeviceDescriptor() {
    if (fakeDevice.lastFd < 0 || fakeDevice.openAnswer != OpenAnswer::DevNull) {
        return 0;
    }
    char target[32] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fakeDevice.lastFd);
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    return size > 0 && std::string(target, static_cast<size_t>(size)) == "/dev/null" ? 1 : 0;
}

class HostileConfigTest : public KeeperTest {
protected:
    void SetUp() override {
        KeeperTest::SetUp();
        useFakeDevice(0);
    }

    // Puts the C library's calls back and leaves the interface query to the kernel.
    void useRealKernel() {
        restoreLibcCalls(keeper());
        qvtest_interpose.answerTsInfo = 0;
    }

    // One initialisation with a fresh status. Whatever the text, the code is one the keeper
    // defines, with the error data and log lines of that code, and every descriptor opened on the
    // way is closed again, but for the two by which the keeper holds a phc2sys it started (its
    // process descriptor and the write end of its guard's pipe). Returns the code.
    int32_t initializeWith(const std::string& config) {
        SCOPED_TRACE(qvtest::printable(config));
        const int descriptors = openDescriptorCount() - keptDeviceDescriptor();
        const int children = static_cast<int>(childPids().size());
        const int sockets = qvtest_interpose.socketCalls;
        memset(qvtest_interpose.lastName, 0, sizeof qvtest_interpose.lastName);
        HostStatus status;
        keeper().initializeWithPluginConfig(config.c_str(), &status);
        const std::vector<LogLine> lines = logs();
        const int held = 2 * (static_cast<int>(childPids().size()) - children) + keptDeviceDescriptor();
        EXPECT_EQ(openDescriptorCount(), descriptors + held) << "descriptor left open";
        switch (status.code) {
        case 0: {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(status.jsonBuffer, nullptr);
            EXPECT_EQ(keeper().isSeeded(), 0);
            if (qvtest_interpose.socketCalls == sockets && !fakeDevice.opens.empty()) {
                // A device named by path: opened as it stands in the text, under /dev/.
                const std::string path = fakeDevice.opens.back().first;
                EXPECT_EQ(path.rfind("/dev/", 0), 0u) << qvtest::printable(path);
                EXPECT_NE(config.find("\"" + path + "\""), std::string::npos) << qvtest::printable(path);
                break;
            }
            EXPECT_EQ(qvtest_interpose.socketCalls, sockets + 1);
            // The queried name is raw text of the configuration, cut to what the kernel takes.
            EXPECT_EQ(qvtest_interpose.lastName[IFNAMSIZ - 1], '\0');
            EXPECT_NE(config.find("\"" + queriedName()), std::string::npos)
                << qvtest::printable(queriedName());
            break;
        }
        case qverr_codeKeeperFailed: {
            expectKeeperErrorData(status, kInitializationSource, "qverr_codeKeeperFailed");
            EXPECT_EQ(qvtest_interpose.socketCalls, sockets) << "refused, yet the interface was queried";
            EXPECT_EQ(lines.size(), 1u);
            if (!lines.empty() && lines[0].text.rfind("Ethernet interface name of ", 0) == 0) {
                const size_t length = std::stoul(lines[0].text.substr(strlen("Ethernet interface name of ")));
                EXPECT_GE(length, 20u);
                expectErrnoLine(lines[0], LOG_ERR, tooLongPrefix(length));
            } else if (!lines.empty() && lines[0].text.rfind(kDevicePathOf, 0) == 0) {
                const size_t length = std::stoul(lines[0].text.substr(strlen(kDevicePathOf)));
                EXPECT_GE(length, 128u);
                expectErrnoLine(lines[0], LOG_ERR,
                                kDevicePathOf + std::to_string(length) +
                                    " characters is too long, at most 127 are allowed. ");
            } else if (!lines.empty() && lines[0].text.rfind(kDevicePath, 0) == 0) {
                expectNameLine(lines[0], kDevicePath, " is not a path under /dev/. ", config, 127);
            } else if (!lines.empty() && lines[0].text.rfind("Both ", 0) == 0) {
                expectErrnoLine(lines[0], LOG_ERR, kBothNames);
            } else if (!lines.empty()) {
                expectErrnoLine(lines[0], LOG_ERR, kNotSpecified);
            }
            break;
        }
        case qverr_codePhcLookupFailed:
            expectKeeperErrorData(status, kPhcSource, "qverr_codePhcLookupFailed");
            EXPECT_EQ(lines.size(), 2u);
            if (lines.size() == 2u) {
                expectNameLine(lines[0], "Failed to execute SIOCETHTOOL ioctl for interface ", " ", config);
                EXPECT_EQ(lines[1], kOpenMinusOneFailed);
            }
            break;
        case qverr_codeNoPhc:
            expectKeeperErrorData(status, kPhcSource, "qverr_codeNoPhc");
            EXPECT_EQ(lines.size(), 2u);
            if (lines.size() == 2u) {
                expectNameLine(lines[0], "", " does not have a valid phc index. ", config);
                EXPECT_EQ(lines[1], kOpenMinusOneFailed);
            }
            break;
        default:
            ADD_FAILURE() << "undefined code " << status.code << " " << status.document();
        }
        return status.code;
    }
};

// The long randomised tests run as shards, side by side (qvtest::shardCases).
constexpr size_t kShards = 16;
class HostileConfigShards : public HostileConfigTest, public ::testing::WithParamInterface<size_t> {};
INSTANTIATE_TEST_SUITE_P(Shard, HostileConfigShards, ::testing::Range<size_t>(0, kShards));

TEST_P(HostileConfigShards, RandomTextsEndInADefinedOutcome) {
    const std::string openers[] = {
        "", "{", "{\"", "{\"interface\":", "{\"interface\":\"", " {\"x\":", "{\"device\":\"/dev/"};
    const qvtest::Cases cases = qvtest::shardCases(qvtest::iterations(2000), GetParam(), kShards);
    for (size_t i = cases.first; i < cases.end && !HasFailure(); ++i) {
        qvtest::Rng rng(qvtest::caseSeed(4711, i));
        std::string config = openers[rng.below(std::size(openers))];
        for (size_t length = rng.below(300); length > 0; --length) {
            config += rng.byte();
        }
        SCOPED_TRACE(testing::Message() << "iteration " << i);
        initializeWith(config);
    }
    EXPECT_LE(childPids().size(), 1u) << "an earlier phc2sys was left running";
}

// Byte flips, writes, insertions, deletions, duplicated and cut spans of valid configurations.
const qvtest::Mutations configMutations{"{}[]\":,\\u0tfn \x01\x7f", 50, 3, 24};

TEST_P(HostileConfigShards, MutatedConfigurationsEndInADefinedOutcome) {
    const std::string seeds[] = {
        configFor("qvta0"),
        configFor("qvt\\u0041\\\"\\\\x", R"("seedWithOsTime":true)"),
        R"({"a":[1,{"b":"c"}],"interface":"qvtabcdefghijklmnop","phc2sysEnable":false})",
        R"( {"seedWithOsTime":false,"interface":"qvtb","phc2sysEnable":true} )",
        R"({"interface":"qvtabcdefghijklmnopq"})",
        R"({"device":"/dev/ptp1","keepDeviceOpen":true,"stepWithSetOffset":true})",
        R"({"device":"/dev/timecard/ocp0/ptp","phc2sysEnable":false,"seedWithOsTime":true})",
    };
    const qvtest::Cases cases = qvtest::shardCases(qvtest::iterations(3000), GetParam(), kShards);
    size_t taken = 0;
    for (size_t i = cases.first; i < cases.end && !HasFailure(); ++i) {
        qvtest::Rng rng(qvtest::caseSeed(815, i));
        const std::string config =
            qvtest::mutateText(seeds[rng.below(std::size(seeds))], rng, configMutations);
        SCOPED_TRACE(testing::Message() << "iteration " << i);
        taken += initializeWith(config) == 0;
    }
    // Most mutants keep a usable interface member: the accepting path ran too.
    EXPECT_GT(taken, (cases.end - cases.first) / 10);
    EXPECT_LE(childPids().size(), 1u) << "an earlier phc2sys was left running";
}

struct NameCase {
    const char* name;
    std::string raw; // the characters between the quotes
    bool accepted;   // taken as interface name, else refused as not specified
};

// Escapes stay undecoded, raw control bytes and broken escapes end the string (the member then
// counts as absent), and the length is counted in raw characters.
std::vector<NameCase> nameCases() {
    return {
        {"escaped NUL", "\\u0000", true},
        {"escaped NUL inside", "qvt\\u0000x", true},
        {"escaped quote", "\\\"", true},
        {"escaped quotes inside", "qvt\\\"a\\\"", true},
        {"escaped backslash", "\\\\", true},
        {"short escapes", "\\b\\f\\n\\r\\t\\/", true},
        {"lone surrogate", "\\ud800", true},
        {"escaped e acute", "qvt\\u00e9", true},
        {"raw UTF-8", "qvt\xc3\xa9", true},
        {"DEL", "qvt\x7f", true},
        {"format directives", "%s%n%x%99999d", true},
        {"15 characters", "qvtabcdefghijkl", true},
        {"16 characters", "qvtabcdefghijklm", true},
        {"19 characters", "qvtabcdefghijklmnop", true},
        {"19 raw characters of escapes", "\\u0000\\u0000\\u0000x", true},
        {"empty", "", true},
        {"raw 0x01", "qvt\x01", false},
        {"raw 0x1f", "\x1f", false},
        {"raw line feed", "qvt\nx", false},
        {"raw tab", "\t", false},
        {"unknown escape", "qvt\\x41", false},
        {"capital U escape", "\\U0041", false},
        {"short unicode escape", "\\u12", false},
        {"bad hex digit", "\\u12G4", false},
        {"single quote escape", "\\'", false},
    };
}

TEST_F(HostileConfigTest, InterfaceEscapesAndControlBytesOnTheHookedDevice) {
    for (const NameCase& c : nameCases()) {
        SCOPED_TRACE(c.name);
        const int32_t code = initializeWith(configFor(c.raw));
        if (c.accepted) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(queriedName(), c.raw.substr(0, 15));
        } else {
            EXPECT_EQ(code, qverr_codeKeeperFailed);
        }
    }
}

TEST_F(HostileConfigTest, InterfaceEscapesAndControlBytesOnTheRealKernel) {
    useRealKernel();
    for (const NameCase& c : nameCases()) {
        SCOPED_TRACE(c.name);
        const int32_t code = initializeWith(configFor(c.raw));
        EXPECT_EQ(code, c.accepted ? qverr_codePhcLookupFailed : qverr_codeKeeperFailed);
        if (c.accepted) {
            EXPECT_EQ(queriedName(), c.raw.substr(0, 15));
        }
    }
    // Decoded, this would name the loopback interface, which the kernel knows.
    EXPECT_EQ(initializeWith(configFor("lo\\u0000")), qverr_codePhcLookupFailed);
    EXPECT_EQ(initializeWith(configFor("lo")), qverr_codeNoPhc);
}

TEST_F(HostileConfigTest, FailedQueryLogsTheNameLiterally) {
    useRealKernel();
    const std::string name = "%s%n%x\\\"";
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor(name).c_str(), &status);
    EXPECT_EQ(status.code, qverr_codePhcLookupFailed);
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 2u);
    expectErrnoLine(lines[0], LOG_ERR, "Failed to execute SIOCETHTOOL ioctl for interface " + name + " ",
                    ENODEV);
}

TEST_F(HostileConfigTest, NamesOfTwentyAndMoreRawCharactersAreRefused) {
    const std::string names[] = {
        "qvtabcdefghijklmnopq",
        std::string(1000, 'n'),
        std::string(20, '\\'), // 20 raw characters, 10 decoded
        "\\u0000\\u0000\\u0000\\u0000",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(qvtest::printable(name));
        EXPECT_EQ(initializeWith(configFor(name)), qverr_codeKeeperFailed);
    }
    // Refused before the device: the successful state of an earlier initialisation stands.
    initializeOnFakeDevice(configFor("qvtkept"));
    EXPECT_EQ(initializeWith(configFor(std::string(1000, 'n'))), qverr_codeKeeperFailed);
    int64_t time = 0;
    HostStatus status;
    keeper().getTime(&time, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(queriedName(), "qvtkept");
}

TEST_F(HostileConfigTest, Phc2sysReceivesTheRawName) {
    const std::string argumentsFile = installDir_ + "/phc2sys.argv";
    setenv("QVTEST_PHC2SYS_ARGV", argumentsFile.c_str(), 1);
    const std::string name = "qvt\\\"\\\\\\u0000%s";
    EXPECT_EQ(initializeWith(configFor(name, R"("phc2sysEnable":true)")), 0);
    const std::vector<std::string> arguments = waitForArguments(argumentsFile);
    unsetenv("QVTEST_PHC2SYS_ARGV");
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(arguments.back(), name);
}

TEST_F(HostileConfigTest, MembersOfAnotherTypeCountAsAbsent) {
    for (const char* value :
         {"5", "-0.5e-3", "[]", "[\"qvta\"]", "{}", "{\"interface\":\"qvta\"}", "true", "false", "null"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(initializeWith(std::string("{\"interface\":") + value + "}"), qverr_codeKeeperFailed);
    }
    for (const char* value : {"\"true\"", "1", "null", "[true]", "{\"a\":true}", "\"\""}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(initializeWith(configFor("qvta", std::string("\"phc2sysEnable\":") + value)), 0);
        EXPECT_TRUE(hasNoChildren()) << "phc2sys started";
        fakeDevice.settimes.clear();
        EXPECT_EQ(initializeWith(configFor("qvta", std::string("\"seedWithOsTime\":") + value)), 0);
        EXPECT_TRUE(fakeDevice.settimes.empty()) << "seeded";
    }
    // The same members as booleans do act.
    EXPECT_EQ(initializeWith(configFor("qvta", "\"seedWithOsTime\":true")), 0);
    EXPECT_EQ(fakeDevice.settimes.size(), 1u);
    EXPECT_EQ(initializeWith(configFor("qvta", "\"phc2sysEnable\":true")), 0);
    EXPECT_EQ(childPids().size(), 1u);
}

TEST_F(HostileConfigTest, DuplicateMembersTakeTheFirst) {
    const struct {
        std::string config;
        int32_t code;
        std::string queried;
    } cases[] = {
        {R"({"interface":"qvta","interface":"qvtb"})", 0, "qvta"},
        {R"({"interface":5,"interface":"qvtb"})", qverr_codeKeeperFailed, ""},
        {R"({"interface":"","interface":"qvtb"})", 0, ""},
        {R"({"interface":"qvta","interface":5})", 0, "qvta"},
        // Keys compare decoded: the escaped spelling is the same member.
        {R"({"\u0069nterface":"qvtc","interface":"qvtd"})", 0, "qvtc"},
        {R"({"interface":"qvte","\u0069nterface":"qvtf"})", 0, "qvte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(initializeWith(c.config), c.code);
        if (c.code == 0) {
            EXPECT_EQ(queriedName(), c.queried);
        }
    }
    fakeDevice.settimes.clear();
    EXPECT_EQ(initializeWith(R"({"interface":"qvta","seedWithOsTime":true,"seedWithOsTime":false})"), 0);
    EXPECT_EQ(fakeDevice.settimes.size(), 1u);
    EXPECT_EQ(initializeWith(R"({"interface":"qvta","phc2sysEnable":false,"phc2sysEnable":true})"), 0);
    EXPECT_TRUE(hasNoChildren());
}

TEST_F(HostileConfigTest, DeepNestingEndsTheLookupWithoutExhaustingTheStack) {
    const size_t deep = 1000000;
    const std::string brackets(deep, '[');
    // Behind nesting beyond the reader's bound the member is not reached.
    EXPECT_EQ(initializeWith("{\"a\":" + brackets + std::string(deep, ']') + ",\"interface\":\"qvta\"}"),
              qverr_codeKeeperFailed);
    EXPECT_EQ(initializeWith(brackets), qverr_codeKeeperFailed);
    EXPECT_EQ(initializeWith(std::string(deep, '{')), qverr_codeKeeperFailed);
    std::string objects;
    for (size_t i = 0; i < 100000; ++i) {
        objects += "{\"a\":";
    }
    EXPECT_EQ(initializeWith("{\"x\":" + objects), qverr_codeKeeperFailed);
    // In front of it the interface is found, the members behind count as absent.
    EXPECT_EQ(initializeWith("{\"interface\":\"qvta\",\"x\":" + brackets + ",\"phc2sysEnable\":true}"), 0);
    EXPECT_TRUE(hasNoChildren());
    // Moderate nesting is parsed through.
    EXPECT_EQ(initializeWith("{\"a\":" + std::string(100, '[') + std::string(100, ']') +
                             ",\"interface\":\"qvtb\"}"),
              0);
    EXPECT_EQ(queriedName(), "qvtb");
}

TEST_F(HostileConfigTest, DegenerateTextsAreRefusedAsNotSpecified) {
    const std::string texts[] = {
        "",
        std::string(1, '\0'),
        std::string(64, '\0'),
        std::string(1, '\0') + configFor("qvta"),
        " \t\r\n",
        "{",
        "}",
        "{}",
        "[]",
        "null",
        "\"interface\"",
        "{\"interface\"}",
        "{\"interface\":}",
        "{\"interface\":\"qvta",
        withNul("{\"interface\":\"qv\0ta\"}"),
        "{\"interface\" \"qvta\"}",
        "{'interface':'qvta'}",
        "{interface:\"qvta\"}",
        "\xef\xbb\xbf{\"interface\":\"qvta\"}", // a byte order mark is no white space
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(initializeWith(text), qverr_codeKeeperFailed);
    }
}

// The daemon always passes a text; the lookup takes a null one as a text without the member.
TEST_F(HostileConfigTest, NullConfigurationIsRefusedAsNotSpecified) {
    const int descriptors = openDescriptorCount();
    HostStatus status;
    keeper().initializeWithPluginConfig(nullptr, &status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    expectKeeperErrorData(status, kInitializationSource, "qverr_codeKeeperFailed");
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_ERR, kNotSpecified);
    EXPECT_EQ(qvtest_interpose.socketCalls, 0);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST_F(HostileConfigTest, LargeTextsAroundTheMemberAreTaken) {
    const size_t megabyte = 1024 * 1024;
    // The lookup stops at the member: what follows is never examined.
    EXPECT_EQ(initializeWith("{\"interface\":\"qvta\""), 0);
    EXPECT_EQ(initializeWith("{\"interface\":\"qvta\"," + std::string(megabyte, '!')), 0);
    EXPECT_EQ(initializeWith(std::string(megabyte, ' ') + configFor("qvtb")), 0);
    EXPECT_EQ(initializeWith("{\"s\":\"" + std::string(megabyte, 's') + "\",\"interface\":\"qvtc\"}"), 0);
    EXPECT_EQ(queriedName(), "qvtc");
}

} // namespace
} // namespace nicclocktest
