// The keeper's work on a device that the hooks fake, after an interface query that the test
// answers: every path of the keeper runs, and every call it makes is seen.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/ptp_clock.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <time.h>

#include <functional>

#include "keeper_fixture.h"

namespace nicclocktest {
namespace {

// The fixture answers the interface query with index 3, so unless a test changes phcIndex the
// keeper opens /dev/ptp3. Opens, ioctls and clock calls land in the records of fakeDevice, which
// the tests compare and clear between steps.
class HookedDeviceTest : public KeeperTest {
protected:
    void SetUp() override {
        KeeperTest::SetUp();
        useFakeDevice(3);
    }

    // A keeper call that fails on the device: the device is closed again, the status is the
    // keeper's failure, settimes clock_settime calls were made, one error line with errnoValue is
    // logged, and the keeper is left unseeded. The failure is reported in source.
    void expectDeviceFailure(const std::function<void(HostStatus*)>& call, const char* message,
                             int errnoValue, size_t settimes, const char* source = kOperationsSource) {
        // Earlier calls may have set the clock; the count below is to hold this call's writes
        // only. The log must be empty as well when the helper is called, since exactly one line is
        // expected afterwards.
        fakeDevice.settimes.clear();
        const int descriptors = openDescriptorCount();
        HostStatus status;
        call(&status);
        EXPECT_EQ(openDescriptorCount(), descriptors) << "device left open";
        EXPECT_EQ(status.code, qverr_codeKeeperFailed);
        expectKeeperErrorData(status, source, "qverr_codeKeeperFailed");
        // The number tells where the call stopped: 0 when it failed before the write, 1 when the
        // write itself was refused.
        EXPECT_EQ(fakeDevice.settimes.size(), settimes);
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        expectErrnoLine(lines[0], LOG_ERR, message, errnoValue);
        EXPECT_EQ(keeper().isSeeded(), 0);
    }
};

TEST_F(HookedDeviceTest, InitializationReadsTheCapabilitiesOfTheInterfacesDevice) {
    fakeDevice.maxAdj = 250000;
    const int descriptors = openDescriptorCount();
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("qvta0").c_str(), &status);
    EXPECT_EQ(status.code, 0);
    // A success leaves the status alone altogether: no document and no call to grow the buffer.
    EXPECT_EQ(status.jsonBuffer, nullptr);
    EXPECT_TRUE(status.reallocCalls.empty());
    EXPECT_TRUE(logs().empty());

    EXPECT_EQ(qvtest_interpose.socketCalls, 1);
    EXPECT_STREQ(qvtest_interpose.lastName, "qvta0");
    // The record handed to the interface query must be zeroed beforehand, so that no leftover
    // bytes of the stack go to the kernel with it.
    EXPECT_TRUE(qvtest_interpose.lastRecordZeroed);
    ASSERT_EQ(fakeDevice.opens.size(), 1u);
    // Index 3 of the interface query has become the last part of the path.
    EXPECT_EQ(fakeDevice.opens[0], (std::pair<std::string, int>{"/dev/ptp3", O_RDWR | O_NOCTTY | O_CLOEXEC}));
    // Exactly one ioctl, on the descriptor just opened: initialisation asks the device for its
    // capabilities and nothing else.
    ASSERT_EQ(fakeDevice.ioctls.size(), 1u);
    EXPECT_EQ(fakeDevice.ioctls[0], (std::pair<int, unsigned long>{fakeDevice.lastFd, PTP_CLOCK_GETCAPS}));
    EXPECT_TRUE(fakeDevice.gettimeClocks.empty()) << "seeded without seedWithOsTime";
    EXPECT_TRUE(fakeDevice.settimes.empty());
    EXPECT_EQ(keeper().getMaxCorrectionPerSecond(), 250000);
    // The minimum is not reported by the device; it is the negated maximum.
    EXPECT_EQ(keeper().getMinCorrectionPerSecond(), -250000);
    EXPECT_EQ(openDescriptorCount(), descriptors) << "socket or device left open";
}

TEST_F(HookedDeviceTest, DevicePathCarriesTheReportedIndexInFull) {
    // The code is the expected status. A negative index still gives a path that is opened, but the
    // call ends with the missing clock's code.
    struct Case {
        int index;
        const char* path;
        int32_t code;
    };
    // The extremes test the room for the path: "/dev/ptp" has 8 characters and -2147483648 has 11,
    // so the longest takes 19 and a terminating null. A buffer too small would cut digits off and
    // name another device.
    const Case cases[] = {
        {0, "/dev/ptp0", 0},
        {12, "/dev/ptp12", 0},
        {INT_MAX, "/dev/ptp2147483647", 0},
        {-5, "/dev/ptp-5", qverr_codeNoPhc},
        {INT_MIN, "/dev/ptp-2147483648", qverr_codeNoPhc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fakeDevice.opens.clear();
        // Set before each initialisation, which asks for the index anew and does not reuse the one
        // from the round before.
        qvtest_interpose.phcIndex = c.index;
        HostStatus status;
        keeper().initializeWithPluginConfig(configFor("qvta0").c_str(), &status);
        EXPECT_EQ(status.code, c.code);
        ASSERT_EQ(fakeDevice.opens.size(), 1u);
        EXPECT_EQ(fakeDevice.opens[0].first, c.path);
        // Reading the log also empties it. The negative indexes leave lines here that would
        // otherwise turn up in a later check.
        logs();
    }
}

// The device is opened even for a negative index: the caller's -1 does not replace -52002.
TEST_F(HookedDeviceTest, NegativeIndexEndsAtNoPhcEvenWhenTheDeviceOpens) {
    qvtest_interpose.phcIndex = -1;
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("qvta0").c_str(), &status);
    // The open succeeds here, so nothing after the lookup reports an error; the code must have
    // survived from the lookup itself.
    EXPECT_EQ(status.code, qverr_codeNoPhc);
    expectKeeperErrorData(status, "plugins/nicclock/phc.cpp", "qverr_codeNoPhc");
    ASSERT_EQ(fakeDevice.opens.size(), 1u);
    EXPECT_EQ(fakeDevice.opens[0].first, "/dev/ptp-1");
    const std::vector<LogLine> lines = logs();
    // The open of /dev/ptp-1 succeeds and adds no line, which leaves the lookup's message alone.
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_ERR, "qvta0 does not have a valid phc index. ");
}

TEST_F(HookedDeviceTest, FailedInterfaceQueryIsReportedAndTheSocketClosed) {
    qvtest_interpose.tsInfoErrno = EOPNOTSUPP;
    // With the open failing too, two errors meet in one call, and the test shows which of them the
    // status keeps.
    fakeDevice.openAnswer = OpenAnswer::Fail;
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("qvta0").c_str(), &status);
    // The first error wins: the failed open after it is logged but does not replace the lookup's
    // code.
    EXPECT_EQ(status.code, qverr_codePhcLookupFailed);
    expectKeeperErrorData(status, "plugins/nicclock/phc.cpp", "qverr_codePhcLookupFailed");
    // F_GETFD answers -1 for a number that is not open, so this shows that the query's socket was
    // closed on the failing path.
    EXPECT_EQ(fcntl(qvtest_interpose.lastSocket, F_GETFD), -1) << "socket left open";
    ASSERT_EQ(fakeDevice.opens.size(), 1u);
    // A failed query leaves -1 as the index, and the path is formed from it as from a reported
    // one.
    EXPECT_EQ(fakeDevice.opens[0].first, "/dev/ptp-1");
    const std::vector<LogLine> lines = logs();
    // The lines come in the order of the work, first the lookup and then the open.
    ASSERT_EQ(lines.size(), 2u);
    expectErrnoLine(lines[0], LOG_ERR, "Failed to execute SIOCETHTOOL ioctl for interface qvta0 ",
                    EOPNOTSUPP);
    expectErrnoLine(lines[1], LOG_ERR, "Opening /dev/ptp-1 failed. ", ENOENT);
}

// Once the interface is known, initialisation takes it and resets the seeded flag, also when the
// device then cannot be opened.
TEST_F(HookedDeviceTest, InitialisationFailingAtTheDeviceStillTakesTheInterface) {
    initializeOnFakeDevice(configFor("qvta0"));
    HostStatus step;
    // A step is what sets the seeded flag; without it the 0 expected after the failed
    // initialisation would prove nothing.
    keeper().snapTime(1, &step);
    ASSERT_EQ(keeper().isSeeded(), 1);
    fakeDevice.openAnswer = OpenAnswer::Fail;
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("qvta1").c_str(), &status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    EXPECT_EQ(keeper().isSeeded(), 0);
    logs();

    fakeDevice.openAnswer = OpenAnswer::DevNull;
    // The failed initialisation has already looked qvta1 up and left its name here. Emptied, the
    // field can only be filled by the lookup that getTime makes.
    memset(qvtest_interpose.lastName, 0, sizeof qvtest_interpose.lastName);
    int64_t time = 0;
    HostStatus read;
    keeper().getTime(&time, &read);
    EXPECT_EQ(read.code, 0);
    // The read uses qvta1, although the initialisation that named it failed at the device.
    EXPECT_STREQ(qvtest_interpose.lastName, "qvta1");
}

// Every descriptor that open may return has a clock id, computed without overflow and bit for bit
// as the kernel encodes it.
TEST_F(HookedDeviceTest, HighestDescriptorGivesTheKernelsClockId) {
    initializeOnFakeDevice(configFor("qvta0"));
    // The hook hands out INT_MAX as the descriptor, the value at which a careless shift would
    // overflow a signed int.
    fakeDevice.openAnswer = OpenAnswer::HighestNumber;
    int64_t time = 0;
    HostStatus status;
    keeper().getTime(&time, &status);
    EXPECT_EQ(status.code, 0);
    ASSERT_EQ(fakeDevice.gettimeClocks.size(), 1u);
    // The kernel inverts the descriptor, shifts it left by 3 and puts 3 in the low bits.
    // Descriptor 5 gives ~5 = -6, then -48, then -45. For INT_MAX the inverted value is
    // 0x80000000, whose one set bit leaves the 32 bits, so the id is 3.
    EXPECT_EQ(fakeDevice.gettimeClocks[0], clockIdOfDescriptor(INT_MAX));
    logs(); // the warning of the failed close
}

TEST_F(HookedDeviceTest, DeviceThatCannotBeOpenedFailsWithMinusOne) {
    fakeDevice.openAnswer = OpenAnswer::Fail;
    fakeDevice.openErrno = EACCES;
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("qvta0").c_str(), &status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    expectKeeperErrorData(status, kDeviceSource, "qverr_codeKeeperFailed");
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    // The whole line is compared here, number and text of the errno included; 13 is EACCES on
    // Linux.
    EXPECT_EQ(lines[0],
              (LogLine{LOG_ERR, "Opening /dev/ptp3 failed. errno: 13 \"" + errnoText(EACCES) + "\""}));
    // After the failed open there is no descriptor, so no capability query may follow.
    EXPECT_TRUE(fakeDevice.ioctls.empty());
}

TEST_F(HookedDeviceTest, CorrectionLimitsFollowTheCapabilityQuery) {
    // Before any capability query only 0 passes.
    EXPECT_EQ(keeper().getMaxCorrectionPerSecond(), 0);
    EXPECT_EQ(keeper().getMinCorrectionPerSecond(), 0);
    // A keeper that was never initialised has 0 for both limits, so the smallest step in either
    // direction is already out of range and refused as an invalid parameter.
    for (int32_t rejected : {1, -1}) {
        HostStatus status;
        keeper().setCorrectionPerSecond(rejected, &status);
        EXPECT_EQ(status.code, qvapalerr_invalidParameter);
    }
    logs();
    HostStatus zero;
    keeper().setCorrectionPerSecond(0, &zero);
    EXPECT_EQ(zero.code, 0);
    // The accepted 0 is not short-cut: it is written to the device like another correction, even
    // before an initialisation.
    EXPECT_EQ(fakeDevice.adjtimes.size(), 1u);

    fakeDevice.maxAdj = 1000;
    initializeOnFakeDevice(configFor("qvta0"));
    EXPECT_EQ(keeper().getMaxCorrectionPerSecond(), 1000);
    EXPECT_EQ(keeper().getMinCorrectionPerSecond(), -1000);

    // A failed capability query keeps the maximum it had.
    fakeDevice.maxAdj = 5;
    // The fake would now report 5, but the query fails. The old 1000 must remain, neither 5 nor
    // the 0 of a new keeper.
    fakeDevice.capsErrno = EOPNOTSUPP;
    HostStatus failed;
    keeper().initializeWithPluginConfig(configFor("qvta0").c_str(), &failed);
    EXPECT_EQ(failed.code, qverr_codeKeeperFailed);
    expectKeeperErrorData(failed, kInitializationSource, "qverr_codeKeeperFailed");
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_ERR, "Device not a valid ptp clock source. ", EOPNOTSUPP);
    EXPECT_EQ(keeper().getMaxCorrectionPerSecond(), 1000);
    EXPECT_EQ(keeper().getMinCorrectionPerSecond(), -1000);
}

// Negating INT32_MIN would give 2147483648, one more than an int32_t holds. The minimum is
// therefore held at INT32_MAX, 2147483647, and the overflow never happens.
TEST_F(HookedDeviceTest, MinimumOfTheMostNegativeMaximumIsTheLargestInt) {
    fakeDevice.maxAdj = INT32_MIN;
    initializeOnFakeDevice(configFor("qvta0"));
    EXPECT_EQ(keeper().getMaxCorrectionPerSecond(), INT32_MIN);
    EXPECT_EQ(keeper().getMinCorrectionPerSecond(), INT32_MAX);
}

TEST_F(HookedDeviceTest, CorrectionWithinTheLimitsIsWrittenInKernelUnits) {
    // The widest maximum lets every value of the table pass the limit check, so that only the
    // conversion is tested.
    fakeDevice.maxAdj = INT32_MAX;
    initializeOnFakeDevice(configFor("qvta0"));
    struct Case {
        int32_t correction;
        long freq;
    };
    // The largest ones need the 64 bits of freq.
    const Case cases[] = {{1, 65},  {-1, -65}, {250000, 16384000},        {-250000, -16384000},
                          {7, 458}, {0, 0},    {INT32_MAX, 140737488289}, {-INT32_MAX, -140737488289}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.correction);
        fakeDevice.adjtimes.clear();
        HostStatus status;
        keeper().setCorrectionPerSecond(c.correction, &status);
        EXPECT_EQ(status.code, 0);
        ASSERT_EQ(fakeDevice.adjtimes.size(), 1u);
        // The id must belong to the descriptor of this call's own open, since the device is opened
        // anew for each correction.
        EXPECT_EQ(fakeDevice.adjtimes[0].first, clockIdOfDescriptor(fakeDevice.lastFd));
        timex expected;
        // The comparison below runs over all bytes, padding included. Only memset gives the
        // expected record defined padding, and the keeper's record must have been zeroed the same
        // way.
        memset(&expected, 0, sizeof expected);
        expected.modes = ADJ_FREQUENCY;
        expected.freq = c.freq;
        EXPECT_EQ(fakeDevice.adjtimes[0].second.freq, c.freq);
        EXPECT_EQ(memcmp(&fakeDevice.adjtimes[0].second, &expected, sizeof expected), 0)
            << "not a zeroed timex";
        // 99 is none of the corrections in the table, so a call that wrote nothing would be
        // noticed.
        int32_t current = 99;
        keeper().getCorrectionPerSecond(&current, &status);
        EXPECT_EQ(current, c.correction);
        EXPECT_TRUE(logs().empty());
    }
}

TEST_F(HookedDeviceTest, CorrectionBeyondTheMaximumIsRejectedBeforeTheDevice) {
    fakeDevice.maxAdj = 1000;
    initializeOnFakeDevice(configFor("qvta0"));
    HostStatus accepted;
    // The limits are inclusive: -1000 is accepted at a maximum of 1000. It also gives the rejected
    // calls a value to leave in force.
    keeper().setCorrectionPerSecond(-1000, &accepted);
    ASSERT_EQ(accepted.code, 0);
    // 1001 and -1001 are the first values outside. INT32_MIN has no positive counterpart in 32
    // bits, so a check that took its absolute value would go wrong there.
    for (int32_t rejected : {1001, -1001, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(rejected);
        const size_t opens = fakeDevice.opens.size();
        const int sockets = qvtest_interpose.socketCalls;
        HostStatus status;
        keeper().setCorrectionPerSecond(rejected, &status);
        EXPECT_EQ(status.code, qvapalerr_invalidParameter);
        expectKeeperErrorData(status, kOperationsSource, "qvapalerr_invalidParameter");
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        expectErrnoLine(lines[0], LOG_ERR, "Timekeeper rate adjustment too high, unable to adjust. ");
        // The range is checked before the lookup and the open, so a rejected value costs neither a
        // socket nor a device call.
        EXPECT_EQ(fakeDevice.opens.size(), opens);
        EXPECT_EQ(qvtest_interpose.socketCalls, sockets);
        int32_t current = 0;
        // The status already holds the rejection; the correction in force is still answered.
        keeper().getCorrectionPerSecond(&current, &status);
        EXPECT_EQ(current, -1000);
    }
    // The one entry is the accepted -1000 from the beginning.
    EXPECT_EQ(fakeDevice.adjtimes.size(), 1u);
}

TEST_F(HookedDeviceTest, FailedAdjustmentKeepsTheCorrectionInForce) {
    fakeDevice.maxAdj = 1000;
    initializeOnFakeDevice(configFor("qvta0"));
    HostStatus first;
    keeper().setCorrectionPerSecond(300, &first);
    ASSERT_EQ(first.code, 0);
    // The value 400 is within the limits, so the call goes all the way to the device and fails
    // only there.
    fakeDevice.adjtimeErrno = EINVAL;
    const int descriptors = openDescriptorCount();
    HostStatus status;
    keeper().setCorrectionPerSecond(400, &status);
    EXPECT_EQ(openDescriptorCount(), descriptors) << "device left open";
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    expectKeeperErrorData(status, kOperationsSource, "qverr_codeKeeperFailed");
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_ERR, "Unable to adjust rate. clock_adjtime() failed. ", EINVAL);
    int32_t current = 0;
    keeper().getCorrectionPerSecond(&current, &status);
    // The remembered correction follows the device: it changes only after clock_adjtime has
    // succeeded, otherwise it would name 400 while the clock still runs with 300.
    EXPECT_EQ(current, 300);
}

// The correction in force comes from memory: no lookup, no device, and the status as it came.
TEST_F(HookedDeviceTest, CorrectionInForceIsAnsweredWithoutDeviceOrStatus) {
    fakeDevice.maxAdj = 1000;
    initializeOnFakeDevice(configFor("qvta0"));
    HostStatus set;
    keeper().setCorrectionPerSecond(-300, &set);
    ASSERT_EQ(set.code, 0);
    // A call that touched the device now would fail or leave an entry in opens.
    fakeDevice.openAnswer = OpenAnswer::Fail;
    fakeDevice.opens.clear();
    const int sockets = qvtest_interpose.socketCalls;
    const std::string warning = R"({"warning":"kept"})";
    HostStatus status;
    ASSERT_TRUE(status.setDocument(warning));
    // A positive code is a warning, which the call has to hand back with its document.
    status.code = 5;
    // Placing the document may have grown the buffer; the check below is about the keeper's calls
    // alone.
    status.reallocCalls.clear();
    int32_t current = 0;
    keeper().getCorrectionPerSecond(&current, &status);
    EXPECT_EQ(current, -300);
    EXPECT_EQ(status.code, 5);
    EXPECT_EQ(status.document(), warning);
    EXPECT_TRUE(status.reallocCalls.empty());
    EXPECT_TRUE(fakeDevice.opens.empty());
    // The one entry comes from the correction set at the start.
    EXPECT_EQ(fakeDevice.adjtimes.size(), 1u);
    EXPECT_EQ(qvtest_interpose.socketCalls, sockets);
    EXPECT_TRUE(logs().empty());
}

TEST_F(HookedDeviceTest, CorrectionInForceSurvivesReinitialisation) {
    fakeDevice.maxAdj = 1000;
    initializeOnFakeDevice(configFor("qvta0"));
    HostStatus status;
    keeper().setCorrectionPerSecond(-20, &status);
    // A new initialisation, even for another interface, takes over limits and device but does not
    // reset the remembered correction or write it anew.
    initializeOnFakeDevice(configFor("qvta1"));
    int32_t current = 0;
    keeper().getCorrectionPerSecond(&current, &status);
    EXPECT_EQ(current, -20);
    EXPECT_EQ(status.code, 0);
}

TEST_F(HookedDeviceTest, TimeIsReadFromTheDevicesClockId) {
    initializeOnFakeDevice(configFor("qvta0"));
    // 12 s and 345 ns must come back as one number of nanoseconds, 12 * 1000000000 + 345 =
    // 12000000345.
    fakeDevice.deviceTime = {12, 345};
    const int descriptors = openDescriptorCount();
    int64_t time = 0;
    HostStatus status;
    keeper().getTime(&time, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.jsonBuffer, nullptr);
    EXPECT_EQ(time, 12000000345);
    // Initialisation without seeding reads no clock, so the only entry is this read.
    ASSERT_EQ(fakeDevice.gettimeClocks.size(), 1u);
    EXPECT_EQ(fakeDevice.gettimeClocks[0], clockIdOfDescriptor(fakeDevice.lastFd));
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_TRUE(logs().empty());
}

TEST_F(HookedDeviceTest, FailedReadLeavesTheTimeUntouched) {
    initializeOnFakeDevice(configFor("qvta0"));
    fakeDevice.deviceGettimeErrno = EIO;
    const int descriptors = openDescriptorCount();
    // A value the fake device does not hold: if it is still there afterwards, the failed read
    // wrote nothing to the caller's variable.
    int64_t time = 4242;
    HostStatus status;
    keeper().getTime(&time, &status);
    EXPECT_EQ(openDescriptorCount(), descriptors) << "device left open";
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    expectKeeperErrorData(status, kOperationsSource, "qverr_codeKeeperFailed");
    EXPECT_EQ(time, 4242);
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_ERR, "Unable to get time. clock_gettime() failed. ", EIO);
}

TEST_F(HookedDeviceTest, StepAddsTheOffsetWithCarry) {
    initializeOnFakeDevice(configFor("qvta0"));
    struct Case {
        timespec now;
        int64_t offset;
        timespec written;
    };
    // tv_nsec has to stay within 0 to 999999999, or the kernel refuses the time. 999999800 + 500 =
    // 1000000300 carries into 11 s and 300 ns; back again, 300 - 500 = -200 borrows a second and
    // gives 10 s and 999999800 ns. Offsets of several seconds are split: 7000000001 on 3 s gives
    // 10 s and 1 ns.
    const Case cases[] = {
        {{10, 999999800}, 500, {11, 300}}, {{11, 300}, -500, {10, 999999800}},
        {{5, 0}, -5000000000, {0, 0}},     {{1, 999999999}, 1, {2, 0}},
        {{100, 5}, 0, {100, 5}},           {{3, 0}, 7000000001, {10, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        fakeDevice.deviceTime = c.now;
        fakeDevice.settimes.clear();
        HostStatus status;
        keeper().snapTime(c.offset, &status);
        EXPECT_EQ(status.code, 0);
        // One write for each step, also for the offset 0, which is not skipped.
        ASSERT_EQ(fakeDevice.settimes.size(), 1u);
        EXPECT_EQ(fakeDevice.settimes[0].first, clockIdOfDescriptor(fakeDevice.lastFd));
        EXPECT_EQ(fakeDevice.settimes[0].second.tv_sec, c.written.tv_sec);
        EXPECT_EQ(fakeDevice.settimes[0].second.tv_nsec, c.written.tv_nsec);
    }
    EXPECT_EQ(keeper().isSeeded(), 1);
    EXPECT_TRUE(logs().empty());
}

TEST_F(HookedDeviceTest, FailedStepLeavesTheKeeperUnseeded) {
    initializeOnFakeDevice(configFor("qvta0"));
    struct Case {
        int gettimeErrno;
        int settimeErrno;
        const char* message;
        size_t settimes;
    };
    // A step reads the device and then writes it. When the read fails nothing may be written, as
    // there is no time to add the offset to; hence 0 writes in the first case and 1 attempt in the
    // second.
    const Case cases[] = {
        {EIO, 0, "Unable to snap time. clock_gettime() failed. ", 0},
        {0, EPERM, "Unable to snap time. clock_settime() failed. ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fakeDevice.deviceGettimeErrno = c.gettimeErrno;
        fakeDevice.settimeErrno = c.settimeErrno;
        // Exactly one of the two errno values is set in a case, and that one must appear in the
        // log line.
        expectDeviceFailure([this](HostStatus* status) { keeper().snapTime(10, status); }, c.message,
                            c.gettimeErrno != 0 ? c.gettimeErrno : c.settimeErrno, c.settimes);
    }
}

// An offset beyond the 64-bit range must not be undefined arithmetic; the kernel refuses the
// resulting time.
TEST_F(HookedDeviceTest, StepBeyondTheRangeOfTimeIsHandedToTheKernelDefined) {
    initializeOnFakeDevice(configFor("qvta0"));
    // 1000 s are 10^12 ns, so the sum passes INT64_MAX by that much. Wrapped around it lies near
    // -9223371037 s.
    fakeDevice.deviceTime = {1000, 0};
    HostStatus status;
    keeper().snapTime(INT64_MAX, &status);
    ASSERT_EQ(fakeDevice.settimes.size(), 1u);
    // The sign is enough to show the wrapped value. A negative time is one that the kernel's
    // clock_settime turns down, whereas the fake merely records it.
    EXPECT_LT(fakeDevice.settimes[0].second.tv_sec, 0);
}

TEST_F(HookedDeviceTest, SeedingCopiesTheSystemTimeAndLeavesTheKeeperUnseeded) {
    HostStatus step;
    initializeOnFakeDevice(configFor("qvta0"));
    // The flag is raised first, so that the 0 after the seeding initialisation is a change and not
    // the starting state.
    keeper().snapTime(1, &step);
    ASSERT_EQ(keeper().isSeeded(), 1);
    // The step above read and wrote the device clock; both records must be empty before the
    // seeding is counted.
    fakeDevice.gettimeClocks.clear();
    fakeDevice.settimes.clear();

    initializeOnFakeDevice(configFor("qvta0", R"("seedWithOsTime":true)"));
    ASSERT_EQ(fakeDevice.gettimeClocks.size(), 1u);
    // The time is taken from the system clock and not from the device, whose own time plays no
    // part in seeding.
    EXPECT_EQ(fakeDevice.gettimeClocks[0], CLOCK_REALTIME);
    ASSERT_EQ(fakeDevice.settimes.size(), 1u);
    // What was read is written to the device just opened, unchanged to the nanosecond.
    EXPECT_EQ(fakeDevice.settimes[0].first, clockIdOfDescriptor(fakeDevice.lastFd));
    EXPECT_EQ(fakeDevice.settimes[0].second.tv_sec, fakeDevice.realtime.tv_sec);
    EXPECT_EQ(fakeDevice.settimes[0].second.tv_nsec, fakeDevice.realtime.tv_nsec);
    // Seeding by the keeper does not count as being seeded; the flag waits for a step, as the last
    // lines show.
    EXPECT_EQ(keeper().isSeeded(), 0);
    EXPECT_TRUE(hasNoChildren()) << "phc2sys started without phc2sysEnable";

    keeper().snapTime(1, &step);
    EXPECT_EQ(step.code, 0);
    EXPECT_EQ(keeper().isSeeded(), 1);
}

TEST_F(HookedDeviceTest, SeedingWithOsTimeOtherThanTrueDoesNotSeed) {
    // Only the JSON literal true switches seeding on. The string "true" and the number 1 are not
    // converted, and the initialisation succeeds without seeding.
    for (const char* value : {"\"true\"", "1", "false", "null"}) {
        SCOPED_TRACE(value);
        initializeOnFakeDevice(configFor("qvta0", std::string("\"seedWithOsTime\":") + value));
        EXPECT_TRUE(fakeDevice.gettimeClocks.empty());
        EXPECT_TRUE(fakeDevice.settimes.empty());
    }
}

TEST_F(HookedDeviceTest, FailedSeedingIsReportedAndStartsNoPhc2sys) {
    struct Case {
        int realtimeErrno;
        int settimeErrno;
        const char* message;
        size_t settimes;
    };
    // Seeding reads the system clock and then writes the device, so a failed read means no write
    // and a refused write means one attempt.
    const Case cases[] = {
        {EINVAL, 0, "Unable to get time from the realtime clock. clock_gettime() failed. ", 0},
        {0, EACCES, "Unable to seed clock with OS time. clock_settime() failed. ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Both values are set in each round, and the 0 switches off the failure left from the
        // round before.
        fakeDevice.realtimeErrno = c.realtimeErrno;
        fakeDevice.settimeErrno = c.settimeErrno;
        // phc2sys is enabled as well, because its start comes after the seeding and must not
        // happen once that has failed.
        const std::string config = configFor("qvta0", R"("seedWithOsTime":true,"phc2sysEnable":true)");
        expectDeviceFailure(
            [this, &config](HostStatus* status) {
                keeper().initializeWithPluginConfig(config.c_str(), status);
            },
            c.message, c.realtimeErrno != 0 ? c.realtimeErrno : c.settimeErrno, c.settimes,
            kInitializationSource);
        EXPECT_TRUE(hasNoChildren()) << "phc2sys started after a failure";
    }
}

TEST_F(HookedDeviceTest, FailedCapabilityQueryBlocksSeedingAndPhc2sys) {
    // The capability query comes first in an initialisation. Seeding and phc2sys are both
    // requested here, so that their absence is due to the failure alone.
    fakeDevice.capsErrno = ENOTTY;
    const int descriptors = openDescriptorCount();
    HostStatus status;
    keeper().initializeWithPluginConfig(
        configFor("qvta0", R"("seedWithOsTime":true,"phc2sysEnable":true)").c_str(), &status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    // Not even the system clock is read, so the work stopped before the seeding and not in the
    // middle of it.
    EXPECT_TRUE(fakeDevice.gettimeClocks.empty());
    EXPECT_TRUE(fakeDevice.settimes.empty());
    EXPECT_TRUE(hasNoChildren());
    EXPECT_EQ(openDescriptorCount(), descriptors) << "device left open";
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_ERR, "Device not a valid ptp clock source. ", ENOTTY);
}

// A descriptor number that is not open makes close fail; after success that is a warning.
TEST_F(HookedDeviceTest, FailedCloseAfterSuccessIsAWarningNamingTheOperation) {
    // The maximum has to admit the correction of 10 in the last case; otherwise that call would be
    // rejected before it opened a device.
    fakeDevice.maxAdj = 10;
    struct Case {
        const char* operation;
        std::function<void(qvtesthost::PluginHost&, HostStatus&)> run;
    };
    // The name that the log line is to carry stands beside each call. Initialisation appears there
    // under the name of its common part.
    const Case cases[] = {
        {"qvkrmtk_initialize_common",
         [](qvtesthost::PluginHost& keeper, HostStatus& status) {
             keeper.initializeWithPluginConfig(configFor("qvta0").c_str(), &status);
         }},
        {"qvkrmtk_getTime",
         [](qvtesthost::PluginHost& keeper, HostStatus& status) {
             int64_t time = 0;
             keeper.getTime(&time, &status);
         }},
        {"qvkrmtk_snapTime",
         [](qvtesthost::PluginHost& keeper, HostStatus& status) { keeper.snapTime(5, &status); }},
        {"qvkrmtk_setCorrectionPerSecond",
         [](qvtesthost::PluginHost& keeper, HostStatus& status) {
             keeper.setCorrectionPerSecond(10, &status);
         }},
    };
    // Done while open still gives a real descriptor, so that this initialisation leaves no warning
    // behind for the first case.
    initializeOnFakeDevice(configFor("qvta0"));
    // The hook now returns a number that is not open. The faked ioctl and clock calls accept it,
    // so the operation succeeds and close alone meets the bad descriptor, with EBADF, errno 9.
    fakeDevice.openAnswer = OpenAnswer::ClosedNumber;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        HostStatus status;
        c.run(keeper(), status);
        // The operation did what was asked, so the failed close goes to the log and not into the
        // caller's status.
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(status.jsonBuffer, nullptr);
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0],
                  (LogLine{LOG_WARNING, std::string("close() returned non-zero value in ") + c.operation +
                                            ". errno: 9 \"" + errnoText(EBADF) + "\""}));
    }
}

TEST_F(HookedDeviceTest, FailedCloseAfterAFailedOperationIsNotLogged) {
    initializeOnFakeDevice(configFor("qvta0"));
    fakeDevice.openAnswer = OpenAnswer::ClosedNumber;
    fakeDevice.deviceGettimeErrno = EIO;
    int64_t time = 0;
    HostStatus status;
    keeper().getTime(&time, &status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    const std::vector<LogLine> lines = logs();
    // The read's error is the only line; a second one about close would distract from the cause.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_ERR);
}

// With an error already in the status nothing is looked up; the open of the device path formed
// from -1 still runs (and fails) and the status keeps its first error and document.
TEST_F(HookedDeviceTest, StatusHoldingAnErrorIsNeverQueriedNorChanged) {
    initializeOnFakeDevice(configFor("qvta0"));
    // The device must not open in these cases: the expected log line is that of the failed open.
    fakeDevice.openAnswer = OpenAnswer::Fail;
    fakeDevice.opens.clear();
    const int sockets = qvtest_interpose.socketCalls;
    struct Case {
        const char* name;
        std::function<void(qvtesthost::PluginHost&, HostStatus&)> run;
    };
    const Case cases[] = {
        {"initialize",
         [](qvtesthost::PluginHost& keeper, HostStatus& status) {
             keeper.initializeWithPluginConfig(configFor("qvta0").c_str(), &status);
         }},
        {"getTime",
         [](qvtesthost::PluginHost& keeper, HostStatus& status) {
             // The 31 has to survive, since a call that finds an error returns no time.
             int64_t time = 31;
             keeper.getTime(&time, &status);
             EXPECT_EQ(time, 31);
         }},
        {"snapTime", [](qvtesthost::PluginHost& keeper, HostStatus& status) { keeper.snapTime(5, &status); }},
        {"setCorrectionPerSecond", [](qvtesthost::PluginHost& keeper,
                                      HostStatus& status) { keeper.setCorrectionPerSecond(0, &status); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostStatus status;
        ASSERT_TRUE(status.setDocument(R"({"first":"error"})"));
        // A negative code is what marks the status as failed. The document alone would not hold
        // the calls back.
        status.code = -7;
        // The document set above may have made the buffer grow; from here on only the keeper could
        // add an entry.
        status.reallocCalls.clear();
        fakeDevice.opens.clear();
        c.run(keeper(), status);
        EXPECT_EQ(status.code, -7);
        EXPECT_EQ(status.document(), R"({"first":"error"})");
        EXPECT_TRUE(status.reallocCalls.empty());
        // The lookup is skipped and leaves -1 as the index, so one open of /dev/ptp-1 is all that
        // reaches the device layer.
        ASSERT_EQ(fakeDevice.opens.size(), 1u);
        EXPECT_EQ(fakeDevice.opens[0].first, "/dev/ptp-1");
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        expectErrnoLine(lines[0], LOG_ERR, "Opening /dev/ptp-1 failed. ", ENOENT);
    }
    EXPECT_EQ(qvtest_interpose.socketCalls, sockets);
    // The step among the cases did not take place and so set no flag.
    EXPECT_EQ(keeper().isSeeded(), 0);
}

TEST_F(HookedDeviceTest, ErrorReplacesAWarningAndItsDocument) {
    initializeOnFakeDevice(configFor("qvta0"));
    fakeDevice.deviceGettimeErrno = EIO;
    HostStatus status;
    const std::string old = R"({"warning":"an earlier one, longer than what the keeper writes here, )"
                            R"(so that no growth is needed"})";
    ASSERT_TRUE(status.setDocument(old));
    // Unlike the negative code of an earlier error, a positive one is a warning and gives way to
    // the new error.
    status.code = 5;
    // Kept to show that the new document went into the existing buffer, which is larger than it
    // needs.
    const uint32_t capacity = status.capacity;
    status.reallocCalls.clear();
    int64_t time = 0;
    keeper().getTime(&time, &status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    EXPECT_EQ(status.capacity, capacity);
    EXPECT_TRUE(status.reallocCalls.empty()) << "the buffer was already large enough";
    // rfind with position 0 matches only at the start, so this compares the beginning of the
    // document. It ends before the line number, which may change whenever the source is edited.
    EXPECT_EQ(status.document().rfind(std::string(R"({"file":")") + kOperationsSource + R"(","line":)", 0),
              0u)
        << status.document();
    EXPECT_TRUE(status.layoutIsValid());
}

TEST_F(HookedDeviceTest, RefusedGrowthLeavesTheCodeWithoutDocument) {
    initializeOnFakeDevice(configFor("qvta0"));
    fakeDevice.deviceGettimeErrno = EIO;
    HostStatus status;
    // The host refuses to enlarge the empty buffer, so there is no room for the error's document.
    status.failGrowth = true;
    int64_t time = 0;
    keeper().getTime(&time, &status);
    // The code does not depend on the document and must reach the caller without it.
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    EXPECT_EQ(status.jsonBuffer, nullptr);
    EXPECT_EQ(status.capacity, 0u);
}

// Each hook setter puts the C library's function back, for that function and for a null pointer:
// the fake sees no call and the real one fails, as there is no /dev/ptp2147483647 and a /dev/null
// descriptor is neither a PTP clock nor answers PTP_CLOCK_GETCAPS.
TEST_F(HookedDeviceTest, HookSettersRestoreTheCLibraryFunction) {
    using Keeper = qvtesthost::PluginHost;
    // restore puts back one hook, run makes a call that goes through it, and fakeCalled looks into
    // the matching record. message and err are what the real function's failure leaves in the log.
    struct Case {
        const char* hook;
        std::function<void(Keeper&, bool)> restore; // true: null, false: the C library's function
        std::function<void(Keeper&, HostStatus&)> run;
        std::function<bool()> fakeCalled;
        std::string message;
        int err;
    };
    // With one function real and the others still faked, the call fails at just that function. The
    // clock calls get an id made from a /dev/null descriptor and answer EINVAL, and the real ioctl
    // answers ENOTTY.
    const Case cases[] = {
        {"clock_gettime",
         [](Keeper& keeper, bool null) { keeper.setClockGettimeFunc(null ? nullptr : clock_gettime); },
         [](Keeper& keeper, HostStatus& status) {
             int64_t time = 8;
             keeper.getTime(&time, &status);
             EXPECT_EQ(time, 8);
         },
         [] { return !fakeDevice.gettimeClocks.empty(); }, "Unable to get time. clock_gettime() failed. ",
         EINVAL},
        {"clock_settime",
         [](Keeper& keeper, bool null) { keeper.setClockSettimeFunc(null ? nullptr : clock_settime); },
         [](Keeper& keeper, HostStatus& status) { keeper.snapTime(5, &status); },
         [] { return !fakeDevice.settimes.empty(); }, "Unable to snap time. clock_settime() failed. ",
         EINVAL},
        {"clock_adjtime",
         [](Keeper& keeper, bool null) { keeper.setClockAdjtimeFunc(null ? nullptr : clock_adjtime); },
         [](Keeper& keeper, HostStatus& status) { keeper.setCorrectionPerSecond(0, &status); },
         [] { return !fakeDevice.adjtimes.empty(); }, "Unable to adjust rate. clock_adjtime() failed. ",
         EINVAL},
        {"open", [](Keeper& keeper, bool null) { keeper.setOpenFunc(null ? nullptr : open); },
         [](Keeper& keeper, HostStatus& status) {
             // The fake path must not exist for the real open, so the index is raised to
             // 2147483647 for this call and then put back to 3 for the rounds after it.
             qvtest_interpose.phcIndex = INT_MAX;
             int64_t time = 0;
             keeper.getTime(&time, &status);
             qvtest_interpose.phcIndex = 3;
         },
         [] { return !fakeDevice.opens.empty(); }, "Opening /dev/ptp2147483647 failed. ", ENOENT},
        {"ioctl", [](Keeper& keeper, bool null) { keeper.setIoctlFunc(null ? nullptr : ioctl); },
         [](Keeper& keeper, HostStatus& status) {
             keeper.initializeWithPluginConfig(configFor("qvta0").c_str(), &status);
         },
         [] { return !fakeDevice.ioctls.empty(); }, "Device not a valid ptp clock source. ", ENOTTY},
    };
    for (const Case& c : cases) {
        for (bool null : {true, false}) {
            SCOPED_TRACE(std::string(c.hook) + (null ? " by null" : " by itself"));
            // All hooks are faked again in each round; the function made real in the round before
            // would otherwise spoil the initialisation below.
            installFakeDevice(keeper());
            initializeOnFakeDevice(configFor("qvta0"));
            // The initialisation opened and queried the device through the fake. Only opens and
            // ioctls need clearing, because without seeding it makes no clock calls.
            fakeDevice.opens.clear();
            fakeDevice.ioctls.clear();
            c.restore(keeper(), null);
            HostStatus status;
            c.run(keeper(), status);
            EXPECT_EQ(status.code, qverr_codeKeeperFailed);
            EXPECT_FALSE(c.fakeCalled()) << "the fake is still hooked in";
            const std::vector<LogLine> lines = logs();
            // One line means that the call got as far as the restored function and stopped there.
            ASSERT_EQ(lines.size(), 1u);
            expectErrnoLine(lines[0], LOG_ERR, c.message, c.err);
        }
    }
}

// Every device operation closes the device it opened, whichever way it ends.
TEST_F(HookedDeviceTest, EveryDeviceOperationClosesTheDeviceOnSuccessAndFailure) {
    using Run = std::function<void(qvtesthost::PluginHost&, HostStatus&)>;
    // Seeding is requested so that initialisation also writes the clock; without it the refused
    // clock_settime of the third case would never be reached.
    const Run initialize = [](qvtesthost::PluginHost& keeper, HostStatus& status) {
        keeper.initializeWithPluginConfig(configFor("qvta0", "\"seedWithOsTime\":true").c_str(), &status);
    };
    const Run getTime = [](qvtesthost::PluginHost& keeper, HostStatus& status) {
        int64_t time = 0;
        keeper.getTime(&time, &status);
    };
    const Run snapTime = [](qvtesthost::PluginHost& keeper, HostStatus& status) {
        keeper.snapTime(5, &status);
    };
    const Run setCorrection = [](qvtesthost::PluginHost& keeper, HostStatus& status) {
        // This stays below the maximum of 100 that the loop sets, so the call gets as far as
        // opening the device.
        keeper.setCorrectionPerSecond(10, &status);
    };
    const Run crossRead = [](qvtesthost::PluginHost& keeper, HostStatus& status) {
        qvkrmtk_CrossTimestamp reading;
        keeper.getCrossTimestamp(&reading, &status);
    };
    struct Case {
        const char* what;
        Run run;
        std::function<void()> fail; // null: the operation succeeds
    };
    // The cases cover the success and each later point at which an operation can stop with the
    // device already open. For the cross-timestamped read the three offset queries and the plain
    // device read are all refused, so that none of them can still supply a reading.
    const Case cases[] = {
        {"initialisation", initialize, nullptr},
        {"initialisation, capability query failed", initialize, [] { fakeDevice.capsErrno = ENOTTY; }},
        {"initialisation, seeding failed", initialize, [] { fakeDevice.settimeErrno = EPERM; }},
        {"read", getTime, nullptr},
        {"read failed", getTime, [] { fakeDevice.deviceGettimeErrno = EIO; }},
        {"step", snapTime, nullptr},
        {"step, read failed", snapTime, [] { fakeDevice.deviceGettimeErrno = EIO; }},
        {"step, write failed", snapTime, [] { fakeDevice.settimeErrno = EPERM; }},
        {"correction", setCorrection, nullptr},
        {"correction failed", setCorrection, [] { fakeDevice.adjtimeErrno = EINVAL; }},
        {"cross-timestamped read", crossRead, nullptr},
        {"cross-timestamped read failed", crossRead,
         [] {
             fakeDevice.preciseErrno = fakeDevice.extendedErrno = fakeDevice.offsetErrno = EOPNOTSUPP;
             fakeDevice.deviceGettimeErrno = EIO;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This clears the failure arranged by the case before, so that the initialisation below
        // succeeds.
        installFakeDevice(keeper());
        fakeDevice.maxAdj = 100;
        initializeOnFakeDevice(configFor("qvta0"));
        if (c.fail) {
            // Arranged only after the good initialisation, so that the failure strikes the call
            // under test.
            c.fail();
        }
        const int descriptors = openDescriptorCount();
        HostStatus status;
        c.run(keeper(), status);
        // An empty fail stands for the successful run, so the same field picks the expected code.
        EXPECT_EQ(status.code, c.fail ? qverr_codeKeeperFailed : 0);
        // This looks at the device's own descriptor, while the count below would also catch a
        // socket or another file left open.
        EXPECT_EQ(fcntl(fakeDevice.lastFd, F_GETFD), -1) << "device left open";
        EXPECT_EQ(openDescriptorCount(), descriptors);
        // The failing cases have logged an error; the lines are taken out here because this test
        // is about descriptors only.
        logs();
    }
}

} // namespace
} // namespace nicclocktest
