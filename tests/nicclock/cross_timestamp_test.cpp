// The cross-timestamped read: which of the device's offset queries answers, what the keeper
// remembers of the ones it refused, the narrowest sample, and the read's failures.
#include <errno.h>
#include <fcntl.h>
#include <linux/ptp_clock.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "keeper_fixture.h"

namespace nicclocktest {
namespace {

// Short names for the kernel's offset queries, in the order in which the keeper tries them:
// precise, extended, plain.
constexpr unsigned long kPrecise = PTP_SYS_OFFSET_PRECISE;
constexpr unsigned long kExtended = PTP_SYS_OFFSET_EXTENDED;
constexpr unsigned long kOffset = PTP_SYS_OFFSET;

// The fake's fixed clocks (qvfake_resetPtp): CLOCK_REALTIME and the device.
constexpr int64_t kRealtime = INT64_C(1700000000123456789);
constexpr int64_t kDevice = INT64_C(10999999800);

// With keepDeviceOpen the descriptor outlives a single read, which the test of a lost device
// depends on.
const std::string kKeptConfig = configFor("qvta0", "\"keepDeviceOpen\":true");

// The offset queries recorded since the last call, in their order.
std::vector<unsigned long> takeOffsetQueries() {
    // The fake records other ioctl requests as well, so these are filtered out. Clearing the whole
    // record makes the next call return only what came after this one.
    std::vector<unsigned long> requests;
    for (const auto& call : fakeDevice.ioctls) {
        if (qvfake_isOffsetQuery(call.second)) {
            requests.push_back(call.second);
        }
    }
    fakeDevice.ioctls.clear();
    return requests;
}

// The clocks read since the last call.
std::vector<clockid_t> takeClocksRead() {
    std::vector<clockid_t> clocks = fakeDevice.gettimeClocks;
    fakeDevice.gettimeClocks.clear();
    return clocks;
}

void expectReading(const qvkrmtk_CrossTimestamp& reading, const qvkrmtk_CrossTimestamp& expected) {
    EXPECT_EQ(reading.before, expected.before);
    EXPECT_EQ(reading.time, expected.time);
    EXPECT_EQ(reading.after, expected.after);
    EXPECT_EQ(reading.method, expected.method);
    EXPECT_EQ(reading.samples, expected.samples);
}

// Fixture on a fake PHC 3. Tests set how the fake answers each query, call read() for a read that
// must succeed, and then take the recorded queries and clock reads to see which way the keeper
// went.
class CrossTimestampTest : public KeeperTest {
protected:
    void SetUp() override {
        KeeperTest::SetUp();
        useFakeDevice(3);
    }

    // One successful read.
    qvkrmtk_CrossTimestamp read() {
        // The checks are EXPECTs, so a failed read still returns a reading, all zeros if nothing
        // was written. A successful read must leave no error document behind.
        qvkrmtk_CrossTimestamp reading = {};
        HostStatus status;
        keeper().getCrossTimestamp(&reading, &status);
        EXPECT_EQ(status.code, 0) << status.document();
        EXPECT_EQ(status.jsonBuffer, nullptr);
        return reading;
    }
};

// Each case reads twice: firstQueries are those of the first read, laterQueries those of the
// second. EOPNOTSUPP and ENOTTY mean that the device lacks the query, which is then dropped for
// later reads; EIO and EINVAL only move the current read on to the next query.
TEST_F(CrossTimestampTest, TheBestQueryTheDeviceAnswersIsTakenAndWhatItRefusedIsNotAskedAgain) {
    // What the device answers each query with (0: it answers).
    struct Errnos {
        int precise, extended, offset;
    };
    struct Case {
        const char* name;
        Errnos errnos;
        long long width; // of every sample
        int32_t method;
        std::vector<unsigned long> firstQueries, laterQueries;
    };
    constexpr unsigned long P = kPrecise, E = kExtended, O = kOffset;
    constexpr int no = EOPNOTSUPP;
    constexpr int32_t viaPrecise = qvkrmtk_crossTimestampPrecise,
                      viaExtended = qvkrmtk_crossTimestampExtended, viaOffset = qvkrmtk_crossTimestampOffset,
                      viaBracket = qvkrmtk_crossTimestampBracket;
    // In the last case the extended and plain queries do answer, but each window ends 10 ns before
    // it starts. The keeper falls back to the bracket, yet asks both again next time, since
    // neither was refused; only the precise query is dropped.
    const Case cases[] = {
        {"every query answered", {0, 0, 0}, 0, viaPrecise, {P}, {P}},
        {"no hardware cross-timestamp", {no, 0, 0}, 0, viaExtended, {P, E}, {E}},
        {"a kernel without the extended query", {no, ENOTTY, 0}, 0, viaOffset, {P, E, O}, {O}},
        {"no offset query", {ENOTTY, no, no}, 0, viaBracket, {P, E, O}, {}},
        {"another failure counts for one read", {EIO, 0, 0}, 0, viaExtended, {P, E}, {P, E}},
        {"and so does an invalid request", {no, EINVAL, 0}, 0, viaOffset, {P, E, O}, {E, O}},
        {"backward windows never count", {no, 0, 0}, -10, viaBracket, {P, E, O}, {E, O}},
    };
    // What was refused must be remembered whether the descriptor is kept or the device is opened
    // again for each read.
    for (const std::string& config : {configFor("qvta0"), kKeptConfig}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + config);
            // A freshly loaded keeper and a reset fake, so that no refusal remembered in one case
            // leaks into the next. The answers are set after the initialisation, which therefore
            // runs on a healthy device.
            loadKeeper(Phc2sysProgram::Fake);
            useFakeDevice(3);
            initializeOnFakeDevice(config);
            fakeDevice.preciseErrno = c.errnos.precise;
            fakeDevice.extendedErrno = c.errnos.extended;
            fakeDevice.offsetErrno = c.errnos.offset;
            for (long long& width : fakeDevice.sampleWidths) {
                width = c.width;
            }
            // Drops what the initialisation recorded; otherwise it would count towards the first
            // read.
            fakeDevice.ioctls.clear();
            fakeDevice.gettimeClocks.clear();
            // Counted after the initialisation, so a descriptor that it left open on purpose is in
            // both counts.
            const int descriptors = openDescriptorCount();

            const bool bracket = c.method == qvkrmtk_crossTimestampBracket;
            const bool precise = c.method == qvkrmtk_crossTimestampPrecise;
            // Five samples asked of the kernel, as phc2sys asks by default.
            const int32_t samples = bracket || precise ? 1 : 5;
            for (const auto& queries : {c.firstQueries, c.laterQueries}) {
                // With a width of 0 both system times coincide, so every method must give the same
                // three times. In the backward case the bracket reads the fake's fixed clocks and
                // gives them too.
                expectReading(read(), {kRealtime, kDevice, kRealtime, c.method, samples});
                EXPECT_EQ(takeOffsetQueries(), queries);
                const std::vector<clockid_t> clocks = takeClocksRead();
                // The bracket reads the device between two reads of the system clock, in that
                // order. The other methods get all their times from the kernel and must read no
                // clock themselves.
                if (bracket) {
                    const clockid_t device = clockIdOfDescriptor(fakeDevice.lastFd);
                    EXPECT_EQ(clocks, (std::vector<clockid_t>{CLOCK_REALTIME, device, CLOCK_REALTIME}));
                } else {
                    EXPECT_TRUE(clocks.empty());
                }
            }
            EXPECT_EQ(openDescriptorCount(), descriptors) << "a descriptor left open";
            EXPECT_TRUE(logs().empty());
        }
    }
}

// The widths 300, 100, -50 (runs backwards), 40 and 200 ns: the fourth sample, which starts 350 ns
// after the first, is the narrowest, and the device read half way through it.
TEST_F(CrossTimestampTest, TheNarrowestSampleIsTaken) {
    // The keeper is not reloaded between the two rounds; the initialisation makes it forget the
    // refusals of the round before.
    for (int32_t method : {qvkrmtk_crossTimestampExtended, qvkrmtk_crossTimestampOffset}) {
        SCOPED_TRACE(method);
        initializeOnFakeDevice(configFor("qvta0"));
        fakeDevice.preciseErrno = EOPNOTSUPP;
        fakeDevice.extendedErrno = method == qvkrmtk_crossTimestampExtended ? 0 : EOPNOTSUPP;
        // The samples follow one another: 300 + 100 - 50 = 350 is where the fourth starts, its
        // device time is 20 ns later at 370, and it ends at 390. A plain minimum would pick -50,
        // so backward windows must be left out first. The reading still reports all 5 samples.
        const long long widths[] = {300, 100, -50, 40, 200};
        memcpy(fakeDevice.sampleWidths, widths, sizeof widths);
        expectReading(read(), {kRealtime + 350, kDevice + 370, kRealtime + 390, method, 5});
    }
}

// An initialisation may name another device, and a kept descriptor whose device went away may come
// back as another: then a refused query is asked again.
TEST_F(CrossTimestampTest, WhatTheDeviceRefusedIsForgottenWhenTheDeviceMayHaveChanged) {
    initializeOnFakeDevice(configFor("qvta0"));
    fakeDevice.preciseErrno = EOPNOTSUPP;
    EXPECT_EQ(read().method, qvkrmtk_crossTimestampExtended);
    // The device would now answer the precise query, but the refusal is remembered, so the read
    // stays with the extended one until the next initialisation.
    fakeDevice.preciseErrno = 0;
    EXPECT_EQ(read().method, qvkrmtk_crossTimestampExtended);
    initializeOnFakeDevice(kKeptConfig);
    EXPECT_EQ(read().method, qvkrmtk_crossTimestampPrecise);

    fakeDevice.preciseErrno = EOPNOTSUPP;
    EXPECT_EQ(read().method, qvkrmtk_crossTimestampExtended);
    fakeDevice.preciseErrno = 0;
    fakeDevice.lostErrno = ENODEV;
    // Only the descriptors opened so far are lost: the kept one fails with ENODEV, while one
    // opened from now on works.
    fakeDevice.lostOpens = fakeDevice.opens.size();
    fakeDevice.ioctls.clear();
    EXPECT_EQ(read().method, qvkrmtk_crossTimestampPrecise);
    // The precise query is skipped at first because its refusal is still remembered. The extended
    // and plain ones fail on the lost descriptor, the device is opened again, and the queries
    // start over with the precise one. The read succeeds, so the loss is only a warning.
    EXPECT_EQ(takeOffsetQueries(), (std::vector<unsigned long>{kExtended, kOffset, kPrecise}));
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_WARNING, "PTP clock device lost, looking it up again. ", ENODEV);
}

// CLOCK_REALTIME 100 ns behind at every read: the bracket's second read comes before its first.
int realtimeGoingBack(clockid_t clock, timespec* time) {
    // Static because the hook is a plain function pointer and has nowhere else to keep its state.
    // The first read gives 499999900 ns and the second 499999800, so the bracket's window is -100
    // ns wide.
    static long nanoseconds = 500000000;
    if (clock == CLOCK_REALTIME) {
        nanoseconds -= 100;
        *time = {1700000000, nanoseconds};
        return 0;
    }
    *time = {10, 0};
    return 0;
}

// Each case breaks one step of the read. The reading is preset to 1 to 5, so that even a partial
// write before the failure would show.
TEST_F(CrossTimestampTest, FailedReadIsReportedAndLeavesTheReadingAlone) {
    struct Case {
        const char* name;
        // A plain function pointer, to which the captureless lambdas convert. The keeper is passed
        // for the case that replaces a hook; the others only change the global fake.
        void (*prepare)(qvtesthost::PluginHost&);
        std::string message;
        int err;            // -1: as it stands
        const char* source; // of the report
    };
    const char* const read = "plugins/nicclock/nicclock.cpp";
    const Case cases[] = {
        {"the device cannot be read", [](qvtesthost::PluginHost&) { fakeDevice.deviceGettimeErrno = EIO; },
         "Unable to get a cross timestamp. clock_gettime() failed. ", EIO, read},
        {"nor the system clock", [](qvtesthost::PluginHost&) { fakeDevice.realtimeErrno = EINVAL; },
         "Unable to get a cross timestamp. clock_gettime() failed. ", EINVAL, read},
        {"the system clock went back",
         [](qvtesthost::PluginHost& keeper) { keeper.setClockGettimeFunc(realtimeGoingBack); },
         "Unable to get a cross timestamp. CLOCK_REALTIME went back during the read. ", -1, read},
        {"the device cannot be opened",
         [](qvtesthost::PluginHost&) { fakeDevice.openAnswer = OpenAnswer::Fail; },
         "Opening /dev/ptp3 failed. ", ENOENT, "plugins/nicclock/device.cpp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadKeeper(Phc2sysProgram::Fake);
        useFakeDevice(3);
        initializeOnFakeDevice(configFor("qvta0"));
        // With all three queries refused the read must use the bracket, the one method that calls
        // clock_gettime and so can meet these failures.
        fakeDevice.preciseErrno = EOPNOTSUPP;
        fakeDevice.extendedErrno = EOPNOTSUPP;
        fakeDevice.offsetErrno = EOPNOTSUPP;
        // Prepared after the initialisation, which has to succeed. The device is not kept open
        // here, so the read opens it again and meets the failing open.
        c.prepare(keeper());
        const int descriptors = openDescriptorCount();
        qvkrmtk_CrossTimestamp reading = {1, 2, 3, 4, 5};
        HostStatus status;
        keeper().getCrossTimestamp(&reading, &status);
        EXPECT_EQ(status.code, qverr_codeKeeperFailed);
        expectKeeperErrorData(status, c.source, "qverr_codeKeeperFailed");
        expectReading(reading, {1, 2, 3, 4, 5});
        EXPECT_EQ(openDescriptorCount(), descriptors) << "device left open";
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u);
        expectErrnoLine(lines[0], LOG_ERR, c.message, c.err);
    }
}

// An error already in the status: no query, no lookup of the device, the code kept.
TEST_F(CrossTimestampTest, StatusHoldingAnErrorKeepsItsCode) {
    initializeOnFakeDevice(kKeptConfig);
    // A lookup in spite of the error would run into this failing open. The code -7 differs from
    // the keeper's own failure code, so an overwritten status would be noticed.
    fakeDevice.openAnswer = OpenAnswer::Fail;
    fakeDevice.ioctls.clear();
    qvkrmtk_CrossTimestamp reading = {1, 2, 3, 4, 5};
    HostStatus status;
    status.code = -7;
    keeper().getCrossTimestamp(&reading, &status);
    EXPECT_EQ(status.code, -7);
    EXPECT_TRUE(takeOffsetQueries().empty());
    expectReading(reading, {1, 2, 3, 4, 5});
    // Takes the remaining log lines without checking them; this test makes no demand on what is
    // logged.
    logs();
}

} // namespace
} // namespace nicclocktest
