// "stepWithSetOffset": a step applied inside the kernel by clock_adjtime(ADJ_SETOFFSET | ADJ_NANO) on
// the device's clock id, instead of a read and a set between which time passes.
#include <errno.h>
#include <syslog.h>

#include <cstdint>

#include "keeper_fixture.h"
#include "set_offset_cases.h"

namespace nicclocktest {
namespace {

// ADJ_SETOFFSET makes the kernel add the given time to the clock. ADJ_NANO makes it read tv_usec
// as nanoseconds; without it a value such as 999999750 would be refused as too many microseconds.
constexpr unsigned kSetOffsetModes = ADJ_SETOFFSET | ADJ_NANO;
static_assert(kSetOffsetModes == 0x2100);

const std::string kSetOffsetConfig = configFor("qvta0", "\"stepWithSetOffset\":true");

class SetOffsetStepTest : public KeeperTest {
protected:
    void SetUp() override {
        KeeperTest::SetUp();
        useFakeDevice(3);
    }

    // The opens and ioctls stay recorded: the lost-device test below counts the open made before
    // this call together with the one after it.
    void clearDeviceCalls() {
        fakeDevice.gettimeClocks.clear();
        fakeDevice.settimes.clear();
        fakeDevice.adjtimes.clear();
    }
};

TEST_F(SetOffsetStepTest, OnlyATrueMemberStepsInsideTheKernel) {
    struct Case {
        const char* name;
        std::string config;
        bool setOffset;
    };
    // Only the JSON value true at the top level of the configuration counts; a string, a number or
    // a member of a nested object leaves the keeper on read and set.
    const Case cases[] = {
        {"absent", configFor("qvta0"), false},
        {"true", kSetOffsetConfig, true},
        {"false", configFor("qvta0", "\"stepWithSetOffset\":false"), false},
        {"a string", configFor("qvta0", "\"stepWithSetOffset\":\"true\""), false},
        {"a number", configFor("qvta0", "\"stepWithSetOffset\":1"), false},
        {"nested", configFor("qvta0", "\"x\":{\"stepWithSetOffset\":true}"), false},
        {"with keepDeviceOpen", configFor("qvta0", "\"stepWithSetOffset\":true,\"keepDeviceOpen\":true"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        initializeOnFakeDevice(c.config);
        EXPECT_EQ(keeper().isSeeded(), 0);
        clearDeviceCalls();
        // Counted after initialisation, so that a descriptor held under keepDeviceOpen is in both
        // counts and only one left over by the step shows.
        const int descriptors = openDescriptorCount();
        HostStatus status;
        keeper().snapTime(1500000000, &status);
        EXPECT_EQ(status.code, 0) << status.document();
        EXPECT_EQ(status.jsonBuffer, nullptr);
        EXPECT_TRUE(logs().empty());
        EXPECT_EQ(keeper().isSeeded(), 1);
        EXPECT_EQ(openDescriptorCount(), descriptors) << "device left open";
        // The two ways exclude each other: one clock_adjtime, or one read and one set.
        EXPECT_EQ(fakeDevice.adjtimes.size(), c.setOffset ? 1u : 0u);
        EXPECT_EQ(fakeDevice.settimes.size(), c.setOffset ? 0u : 1u);
        EXPECT_EQ(fakeDevice.gettimeClocks.size(), c.setOffset ? 0u : 1u);
        // A failed EXPECT does not end the test, so the list is checked again before its first
        // entry is read.
        if (c.setOffset && !fakeDevice.adjtimes.empty()) {
            EXPECT_EQ(fakeDevice.adjtimes[0].first, clockIdOfDescriptor(fakeDevice.lastFd));
        }
        keeper().finalize();
    }
}

// The kernel wants the nanoseconds in [0, 1 s) and the sign in the seconds; nothing but the
// offset and its modes is set in the record.
TEST_F(SetOffsetStepTest, OffsetIsPassedAsSecondsAndNonNegativeNanoseconds) {
    initializeOnFakeDevice(kSetOffsetConfig);
    for (const qvtest::SetOffsetCase& c : qvtest::setOffsetCases) {
        SCOPED_TRACE(c.offset);
        clearDeviceCalls();
        HostStatus status;
        keeper().snapTime(c.offset, &status);
        // Where time_t has 32 bits, seconds that do not fit must be refused before the call: no
        // clock_adjtime is recorded, yet the log line names it, with EOVERFLOW.
        if (sizeof(time_t) < sizeof(int64_t) && !qvtest::fitsThirtyTwoBits(c)) {
            EXPECT_EQ(status.code, qverr_codeKeeperFailed);
            EXPECT_TRUE(fakeDevice.adjtimes.empty());
            const std::vector<LogLine> lines = logs();
            ASSERT_EQ(lines.size(), 1u);
            expectErrnoLine(lines[0], LOG_ERR, "Unable to snap time. clock_adjtime() failed. ", EOVERFLOW);
            continue;
        }
        EXPECT_EQ(status.code, 0);
        // ASSERT, because the next line takes a reference into the list.
        ASSERT_EQ(fakeDevice.adjtimes.size(), 1u);
        const timex& call = fakeDevice.adjtimes[0].second;
        EXPECT_EQ(call.modes, kSetOffsetModes);
        EXPECT_EQ(static_cast<int64_t>(call.time.tv_sec), c.seconds);
        EXPECT_EQ(static_cast<int64_t>(call.time.tv_usec), c.nanoseconds);
        EXPECT_EQ(call.freq, 0);
        EXPECT_EQ(call.offset, 0);
        EXPECT_EQ(call.tick, 0);
        EXPECT_EQ(call.status, 0);
        EXPECT_TRUE(fakeDevice.gettimeClocks.empty());
        EXPECT_TRUE(fakeDevice.settimes.empty());
    }
}

TEST_F(SetOffsetStepTest, FailedStepIsReportedAsAFailedClockAdjtimeAndLeavesTheKeeperUnseeded) {
    for (int err : {EPERM, EINVAL, EOPNOTSUPP}) {
        SCOPED_TRACE(errnoText(err));
        initializeOnFakeDevice(kSetOffsetConfig);
        // Set after the initialisation, so that the step is the call that meets the error.
        fakeDevice.adjtimeErrno = err;
        const int descriptors = openDescriptorCount();
        HostStatus status;
        keeper().snapTime(1000, &status);
        EXPECT_EQ(status.code, qverr_codeKeeperFailed);
        expectKeeperErrorData(status, kOperationsSource, "qverr_codeKeeperFailed");
        EXPECT_EQ(keeper().isSeeded(), 0);
        EXPECT_EQ(openDescriptorCount(), descriptors) << "device left open";
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        expectErrnoLine(lines[0], LOG_ERR, "Unable to snap time. clock_adjtime() failed. ", err);
        // No error may lead to a read and set instead, not even EOPNOTSUPP.
        EXPECT_TRUE(fakeDevice.settimes.empty()) << "fell back to a set";
        fakeDevice.adjtimeErrno = 0;
    }
}

// The setting belongs to the configuration of the last initialisation, and a refused
// configuration (no interface) changes nothing.
TEST_F(SetOffsetStepTest, TheSettingLastsUntilTheNextSuccessfulConfiguration) {
    initializeOnFakeDevice(kSetOffsetConfig);
    HostStatus refused;
    // The refused text says false, so a keeper that took over members before finding the interface
    // missing would step with clock_settime next and fail the count below.
    keeper().initializeWithPluginConfig("{\"stepWithSetOffset\":false}", &refused);
    EXPECT_EQ(refused.code, qverr_codeKeeperFailed);
    logs();
    clearDeviceCalls();
    HostStatus status;
    keeper().snapTime(1000, &status);
    EXPECT_EQ(fakeDevice.adjtimes.size(), 1u);

    // An accepted configuration without the member turns the setting off again, so the same step
    // now goes through clock_settime.
    initializeOnFakeDevice(configFor("qvta0"));
    clearDeviceCalls();
    keeper().snapTime(1000, &status);
    EXPECT_TRUE(fakeDevice.adjtimes.empty());
    EXPECT_EQ(fakeDevice.settimes.size(), 1u);
    EXPECT_EQ(status.code, 0);
}

// With a kept descriptor whose device went away, the step is applied once, on the new device.
TEST_F(SetOffsetStepTest, StepOnALostKeptDeviceIsAppliedOnceOnTheNewOne) {
    initializeOnFakeDevice(configFor("qvta0", "\"stepWithSetOffset\":true,\"keepDeviceOpen\":true"));
    fakeDevice.lostErrno = ENODEV;
    // Descriptors from the opens counted so far are lost, and the next open gives a working one.
    fakeDevice.lostOpens = fakeDevice.opens.size();
    clearDeviceCalls();
    HostStatus status;
    keeper().snapTime(-250, &status);
    EXPECT_EQ(status.code, 0) << status.document();
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_WARNING, "PTP clock device lost, looking it up again. ", ENODEV);
    // The fake records a call before it answers, so the list holds the failed call on the old
    // descriptor and the successful one on the new: the clock was stepped once.
    ASSERT_EQ(fakeDevice.adjtimes.size(), 2u);
    EXPECT_EQ(fakeDevice.opens.size(), 2u);
    EXPECT_EQ(fakeDevice.adjtimes[1].first, clockIdOfDescriptor(fakeDevice.lastFd));
    // The second call must carry the whole offset unchanged: -250 ns is -1 s plus 999999750 ns.
    for (const auto& call : fakeDevice.adjtimes) {
        EXPECT_EQ(call.second.modes, kSetOffsetModes);
        EXPECT_EQ(call.second.time.tv_sec, -1);
        EXPECT_EQ(call.second.time.tv_usec, 999999750);
    }
    EXPECT_EQ(keeper().isSeeded(), 1);
    keeper().finalize();
}

} // namespace
} // namespace nicclocktest
