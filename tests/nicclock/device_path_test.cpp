// "device": the clock named by its path under /dev/, for clocks without a network interface. It
// replaces the interface lookup (no socket, no SIOCETHTOOL); everything after the open is as for an
// interface's clock.
#include <errno.h>
#include <fcntl.h>
#include <linux/ptp_clock.h>
#include <stdlib.h>
#include <syslog.h>

#include <filesystem>
#include <functional>

#include "keeper_fixture.h"

namespace nicclocktest {
namespace {

// The path goes into the JSON as it stands, without escaping, so a case can place a backslash
// sequence there itself. moreMembers brings its own quotes and no leading comma:
// "keepDeviceOpen":true after /dev/ptp1 gives {"device":"/dev/ptp1","keepDeviceOpen":true}.
std::string deviceConfig(const std::string& path, const std::string& moreMembers = "") {
    return "{\"device\":\"" + path + "\"" + (moreMembers.empty() ? "" : "," + moreMembers) + "}";
}

// The fake's interface lookup answers index 3, so an open of /dev/ptp3 shows that the clock came
// from an interface. The tests name other paths in "device" to tell the two ways apart.
class DevicePathTest : public KeeperTest {
protected:
    void SetUp() override {
        KeeperTest::SetUp();
        useFakeDevice(3);
    }

    // One of each device call, each expected to succeed.
    void readStepAndSlew() {
        int64_t time = 0;
        // One status runs through all three calls. A call leaves an error it finds there in place,
        // so the single check after the last call also covers the two before it.
        HostStatus status;
        keeper().getTime(&time, &status);
        // The fake device stands at 10 s and 999999800 ns: 10 * 1000000000 + 999999800.
        EXPECT_EQ(time, INT64_C(10999999800));
        keeper().snapTime(500, &status);
        keeper().setCorrectionPerSecond(100, &status);
        EXPECT_EQ(status.code, 0) << status.document();
        // The step sets the flag; neither the read nor the correction is needed for it.
        EXPECT_EQ(keeper().isSeeded(), 1);
    }
};

TEST_F(DevicePathTest, NamedDeviceIsOpenedWithoutAnyLookup) {
    // 5 characters of "/dev/" and 122 more make 127, the greatest length accepted. The refused
    // case further down has one more, 128.
    const std::string longest = "/dev/" + std::string(122, 'p');
    // Subdirectories are allowed, and "..ptp" is an ordinary name: only a whole component of two
    // dots is refused, not a name that begins with them.
    const std::string paths[] = {"/dev/ptp1", "/dev/ptp_kvm", "/dev/timecard/ocp0/ptp", "/dev/..ptp",
                                 longest};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // A fresh fake in each round empties its records; the exact counts below, one ioctl and
        // four opens, hold for one path only.
        useFakeDevice(3);
        fakeDevice.maxAdj = 62499999;
        // The socket counter is not compared with 0 but with its value before the round, so that
        // only this round's lookups count.
        const int sockets = qvtest_interpose.socketCalls;
        const int descriptors = openDescriptorCount();
        HostStatus status;
        keeper().initializeWithPluginConfig(deviceConfig(path).c_str(), &status);
        EXPECT_EQ(status.code, 0) << status.document();
        EXPECT_TRUE(logs().empty());
        EXPECT_EQ(keeper().getMaxCorrectionPerSecond(), 62499999);
        ASSERT_EQ(fakeDevice.ioctls.size(), 1u);
        // The capability query must go to the descriptor that the open hook handed out last, not
        // merely to some device.
        EXPECT_EQ(fakeDevice.ioctls[0],
                  (std::pair<int, unsigned long>{fakeDevice.lastFd, PTP_CLOCK_GETCAPS}));
        readStepAndSlew();
        EXPECT_EQ(qvtest_interpose.socketCalls, sockets) << "the interface was looked up";
        // Initialisation, read, step and correction open the device once each, because without
        // keepDeviceOpen nothing is held between the calls.
        ASSERT_EQ(fakeDevice.opens.size(), 4u) << "one open per call";
        for (const auto& open : fakeDevice.opens) {
            // The path arrives unchanged. O_NOCTTY keeps a terminal from becoming the host's
            // controlling one, and O_CLOEXEC keeps the descriptor out of programs the host starts.
            EXPECT_EQ(open, (std::pair<std::string, int>{path, O_RDWR | O_NOCTTY | O_CLOEXEC}));
        }
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

TEST_F(DevicePathTest, KeptNamedDeviceIsOpenedOnceAndNotInheritedBySpawnedPrograms) {
    const int descriptors = openDescriptorCount();
    const int sockets = qvtest_interpose.socketCalls;
    initializeOnFakeDevice(deviceConfig("/dev/ptp1", "\"keepDeviceOpen\":true"));
    readStepAndSlew();
    // Initialisation and the three calls after it share this one open. The comparison takes in
    // O_CLOEXEC, on which the second half of the test's name rests.
    EXPECT_EQ(fakeDevice.opens,
              (std::vector<std::pair<std::string, int>>{{"/dev/ptp1", O_RDWR | O_NOCTTY | O_CLOEXEC}}));
    // The one descriptor more is the kept device; a socket or a second open would raise the count
    // further.
    EXPECT_EQ(openDescriptorCount(), descriptors + 1);

    // Unbound and back: the path is opened again, still without a lookup.
    fakeDevice.lostErrno = ENXIO;
    // Only the descriptors opened so far, here one, are lost. The second open gives a working
    // device again, so the repeated read can succeed.
    fakeDevice.lostOpens = fakeDevice.opens.size();
    int64_t time = 0;
    HostStatus status;
    keeper().getTime(&time, &status);
    // The caller does not notice the loss: the read is repeated on the new descriptor and only the
    // warning tells of it.
    EXPECT_EQ(status.code, 0) << status.document();
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_WARNING, "PTP clock device lost, looking it up again. ", ENXIO);
    EXPECT_EQ(fakeDevice.opens.size(), 2u);
    EXPECT_EQ(fakeDevice.opens.back().first, "/dev/ptp1");
    EXPECT_EQ(qvtest_interpose.socketCalls, sockets);
    keeper().finalize();
    // finalize gives the kept descriptor back. As the count is the one from the start, the lost
    // descriptor was closed too when the path was opened again.
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Refused before the device is touched, with the state of the last accepted configuration left
// in force.
TEST_F(DevicePathTest, BadConfigurationsAreRefusedAndChangeNothing) {
    // The common end of the refusals by path; each case puts the path before it exactly as
    // configured.
    const char notUnderDev[] = "is not a path under /dev/. ";
    struct Case {
        const char* name;
        std::string config;
        std::string line; // the log line up to "errno: "
    };
    // The check for both members looks at their presence as strings, so an empty interface still
    // collides with a device. The escape must appear in the log undecoded, and "%s%n" must come
    // out as text and not act as a format. The path of 5 + 123 = 128 characters is one too long. A
    // device of 5 is no string, so the configuration names no clock.
    const Case cases[] = {
        {"both members", "{\"interface\":\"qvta\",\"device\":\"/dev/ptp1\"}",
         "Both interface and device are configured, only one of them may name the clock. "},
        {"both, device first", "{\"device\":\"/dev/ptp1\",\"interface\":\"\"}",
         "Both interface and device are configured, only one of them may name the clock. "},
        {"empty", deviceConfig(""), std::string("PTP clock device path  ") + notUnderDev},
        {"relative", deviceConfig("ptp1"), std::string("PTP clock device path ptp1 ") + notUnderDev},
        {"the directory", deviceConfig("/dev/"), std::string("PTP clock device path /dev/ ") + notUnderDev},
        {"without slash", deviceConfig("/dev"), std::string("PTP clock device path /dev ") + notUnderDev},
        {"elsewhere", deviceConfig("/tmp/ptp1"),
         std::string("PTP clock device path /tmp/ptp1 ") + notUnderDev},
        {"prefix only", deviceConfig("/devices/ptp1"),
         std::string("PTP clock device path /devices/ptp1 ") + notUnderDev},
        {"dot-dot out", deviceConfig("/dev/../etc/passwd"),
         std::string("PTP clock device path /dev/../etc/passwd ") + notUnderDev},
        {"dot-dot at the end", deviceConfig("/dev/ptp0/.."),
         std::string("PTP clock device path /dev/ptp0/.. ") + notUnderDev},
        {"dot", deviceConfig("/dev/./ptp0"), std::string("PTP clock device path /dev/./ptp0 ") + notUnderDev},
        {"escape", deviceConfig("/dev/ptp\\u0031"),
         std::string("PTP clock device path /dev/ptp\\u0031 ") + notUnderDev},
        {"format directives", deviceConfig("%s%n"), std::string("PTP clock device path %s%n ") + notUnderDev},
        {"128 characters", deviceConfig("/dev/" + std::string(123, 'p')),
         "PTP clock device path of 128 characters is too long, at most 127 are allowed. "},
        {"neither", "{\"device\":5}", "Ethernet interface was not specified. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useFakeDevice(3);
        // Each round first puts a good configuration in force, with a name and a step setting that
        // the refused one does not contain, so that the step at the end can tell whose settings
        // apply.
        initializeOnFakeDevice(configFor("qvtkept", "\"stepWithSetOffset\":true"));
        // The accepted initialisation opened the device itself; without this the check for no
        // opens would fail on its entry.
        fakeDevice.opens.clear();
        const int sockets = qvtest_interpose.socketCalls;
        const int descriptors = openDescriptorCount();
        HostStatus status;
        keeper().initializeWithPluginConfig(c.config.c_str(), &status);
        EXPECT_EQ(status.code, qverr_codeKeeperFailed);
        expectKeeperErrorData(status, kInitializationSource, "qverr_codeKeeperFailed");
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        expectErrnoLine(lines[0], LOG_ERR, c.line);
        EXPECT_TRUE(fakeDevice.opens.empty());
        EXPECT_EQ(qvtest_interpose.socketCalls, sockets);
        EXPECT_EQ(openDescriptorCount(), descriptors);

        // The earlier interface and step setting still stand.
        fakeDevice.adjtimes.clear();
        HostStatus step;
        // This step has a status of its own, since the one above already holds the refusal and
        // would stop the call.
        keeper().snapTime(1, &step);
        EXPECT_EQ(step.code, 0);
        EXPECT_STREQ(qvtest_interpose.lastName, "qvtkept");
        // With stepWithSetOffset the step goes through clock_adjtime, so the one entry shows that
        // this setting outlived the refused configuration.
        EXPECT_EQ(fakeDevice.adjtimes.size(), 1u);
        EXPECT_EQ(fakeDevice.opens.back().first, "/dev/ptp3");
    }
}

// "device" of another type counts as absent, as does "interface" beside a device path.
TEST_F(DevicePathTest, MembersOfAnotherTypeCountAsAbsent) {
    // Each value is tried in both members. The array and the object hold a usable path inside,
    // which must not be picked out of them.
    for (const char* value : {"5", "null", "true", "[\"/dev/ptp1\"]", "{\"device\":\"/dev/ptp1\"}"}) {
        SCOPED_TRACE(value);
        initializeOnFakeDevice(configFor("qvta", std::string("\"device\":") + value));
        EXPECT_EQ(fakeDevice.opens.back().first, "/dev/ptp3");
        EXPECT_STREQ(qvtest_interpose.lastName, "qvta");
        // Taken after the interface's initialisation, which does use a socket, so that the device
        // configuration alone must leave it unchanged.
        const int sockets = qvtest_interpose.socketCalls;
        initializeOnFakeDevice(std::string("{\"interface\":") + value + ",\"device\":\"/dev/ptp1\"}");
        EXPECT_EQ(fakeDevice.opens.back().first, "/dev/ptp1");
        EXPECT_EQ(qvtest_interpose.socketCalls, sockets);
    }
}

// A device configuration replaces an interface and the other way round.
TEST_F(DevicePathTest, EachConfigurationNamesTheClockAnew) {
    const int sockets = qvtest_interpose.socketCalls;
    initializeOnFakeDevice(deviceConfig("/dev/ptp1"));
    initializeOnFakeDevice(configFor("qvta"));
    int64_t time = 0;
    HostStatus status;
    keeper().getTime(&time, &status);
    EXPECT_EQ(fakeDevice.opens.back().first, "/dev/ptp3");
    // Two lookups, one by the initialisation with qvta and one by getTime. The device
    // configuration before them added none.
    EXPECT_EQ(qvtest_interpose.socketCalls, sockets + 2);
    initializeOnFakeDevice(deviceConfig("/dev/ptp2"));
    keeper().getTime(&time, &status);
    EXPECT_EQ(fakeDevice.opens.back().first, "/dev/ptp2");
    // Still two: neither the initialisation with /dev/ptp2 nor the read after it asks for an
    // interface.
    EXPECT_EQ(qvtest_interpose.socketCalls, sockets + 2);
    EXPECT_EQ(status.code, 0);
}

// After the open the named device fails as an interface's does: the path in the open's line,
// status -1 from the operation.
TEST_F(DevicePathTest, DeviceFailuresAreReportedAsForAnInterfacesClock) {
    // The source differs with the step that fails: a failed open is reported from the device code,
    // a failed capability query from the initialisation.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;
        int err;
        const char* source; // of the report
    };
    const Case cases[] = {
        {"open fails", [] { fakeDevice.openAnswer = OpenAnswer::Fail; }, "Opening /dev/ptp9 failed. ", ENOENT,
         kDeviceSource},
        {"no PTP clock", [] { fakeDevice.capsErrno = ENOTTY; }, "Device not a valid ptp clock source. ",
         ENOTTY, kInitializationSource},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useFakeDevice(3);
        // This comes after the reset, which would otherwise undo it. The reset in turn clears the
        // failing open of the first case, so that the second reaches the capability query.
        c.arrange();
        const int descriptors = openDescriptorCount();
        HostStatus status;
        // keepDeviceOpen is set on purpose: the descriptor may be kept only once initialisation
        // has succeeded, and the count below shows that a failed one closes it.
        keeper().initializeWithPluginConfig(deviceConfig("/dev/ptp9", "\"keepDeviceOpen\":true").c_str(),
                                            &status);
        EXPECT_EQ(status.code, qverr_codeKeeperFailed);
        expectKeeperErrorData(status, c.source, "qverr_codeKeeperFailed");
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        expectErrnoLine(lines[0], LOG_ERR, c.line, c.err);
        EXPECT_EQ(openDescriptorCount(), descriptors) << "device of a failed initialisation kept";
    }
}

// With an error already in the status nothing is opened: a named device has no lookup that the
// error could skip, and the call must not reach it.
TEST_F(DevicePathTest, StatusHoldingAnErrorLeavesTheNamedDeviceAlone) {
    initializeOnFakeDevice(deviceConfig("/dev/ptp1"));
    fakeDevice.opens.clear();
    // The correction of 0 lies within whatever limits the device reported, so only the status can
    // be the reason that the device is left alone.
    const std::function<void(HostStatus&)> calls[] = {
        [this](HostStatus& status) {
            int64_t time = 0;
            keeper().getTime(&time, &status);
        },
        [this](HostStatus& status) { keeper().snapTime(5, &status); },
        [this](HostStatus& status) { keeper().setCorrectionPerSecond(0, &status); },
        [this](HostStatus& status) {
            keeper().initializeWithPluginConfig(deviceConfig("/dev/ptp1").c_str(), &status);
        },
    };
    for (const auto& call : calls) {
        HostStatus status;
        // A negative code is an error; each call must return it as it came.
        status.code = -7;
        call(status);
        EXPECT_EQ(status.code, -7);
    }
    EXPECT_TRUE(fakeDevice.opens.empty());
    EXPECT_TRUE(fakeDevice.adjtimes.empty());
    EXPECT_TRUE(fakeDevice.settimes.empty());
    EXPECT_TRUE(logs().empty());
}

TEST_F(DevicePathTest, Phc2sysTakesTheDevicePathAsItsSource) {
    const std::string argumentsFile = installDir_ + "/phc2sys.argv";
    // This must be set before the initialisation, because the started program gets its environment
    // when it is spawned.
    setenv("QVTEST_PHC2SYS_ARGV", argumentsFile.c_str(), 1);
    initializeOnFakeDevice(deviceConfig("/dev/ptp_kvm", "\"phc2sysEnable\":true"));
    // phc2sys runs beside the test, so its argument file appears some time after initialisation
    // has returned and has to be waited for.
    const std::vector<std::string> arguments = waitForArguments(argumentsFile);
    unsetenv("QVTEST_PHC2SYS_ARGV");
    ASSERT_GE(arguments.size(), 2u);
    // The source option and its value are the last two arguments, so the check does not depend on
    // what stands before them.
    EXPECT_EQ(arguments[arguments.size() - 2], "-s");
    EXPECT_EQ(arguments.back(), "/dev/ptp_kvm");
    // Its guard's lock carries the path in a name that stays inside the runtime directory.
    EXPECT_TRUE(std::filesystem::is_regular_file(lockDirOf(installDir_) + "/phc2sys-%2Fdev%2Fptp_kvm.lock"));
    keeper().finalize();
}

// The kernel's own answers: a device that is no PTP clock and one that does not exist.
TEST_F(DevicePathTest, RealDevicesThatAreNoClockFail) {
    restoreLibcCalls(keeper());
    // The open and ioctl are real again. The canned answer to the interface query is switched off
    // as well, so a lookup would not be answered by the fake.
    qvtest_interpose.answerTsInfo = 0;
    // The first device exists and is refused by the examination before the open, with ENODEV. The
    // second has nothing to examine, so the open itself runs and fails with ENOENT.
    const struct {
        const char* path;
        std::string line;
        int err;
    } cases[] = {
        {"/dev/null",
         "Opening /dev/null refused: /dev/null is the character device 1:3 of subsystem class/mem, not a "
         "PTP clock. ",
         ENODEV},
        {"/dev/qvt-no-such-clock", "Opening /dev/qvt-no-such-clock failed. ", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const int descriptors = openDescriptorCount();
        const int sockets = qvtest_interpose.socketCalls;
        HostStatus status;
        keeper().initializeWithPluginConfig(deviceConfig(c.path).c_str(), &status);
        EXPECT_EQ(status.code, qverr_codeKeeperFailed);
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        expectErrnoLine(lines[0], LOG_ERR, c.line, c.err);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(qvtest_interpose.socketCalls, sockets);
    }
}

} // namespace
} // namespace nicclocktest
