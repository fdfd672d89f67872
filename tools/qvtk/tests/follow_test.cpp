// qvtk follow's pieces that need no keeper: its defaults, how it reads a PTP device as its
// reference, how it takes the offset of two readings, and the records of its updates.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ptp_clock.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "follow.h"
#include "follow_loop.h"
#include "reference_clock.h"

namespace {

// A duration becomes a count of updates through the rate: 30 s at 2 per second make 60. At the
// same rate 0.1 s would make 0.2 of an update, and the run still gets one.
TEST(QvtkFollow, DefaultsAreThoseOfPhc2sys) {
    const qvtk::FollowSettings s = qvtk::followSettings({});
    EXPECT_EQ(s.servo.kp, 0.7);                   // -P
    EXPECT_EQ(s.servo.ki, 0.3);                   // -I
    EXPECT_EQ(s.servo.stepThreshold, 0);          // -S 0.0: never after the start
    EXPECT_EQ(s.servo.firstStepThreshold, 20000); // -F 0.00002
    EXPECT_EQ(s.rate, 1.0);                       // -R 1
    EXPECT_EQ(s.offset, 0);                       // -O 0
    EXPECT_EQ(qvtk::referenceSamples, 5u);        // -N 5

    qvtk::FollowOptions o;
    o.duration = 30;
    o.rate = 2;
    EXPECT_EQ(qvtk::followSettings(o).updates, 60);
    o.duration = 0.1;
    EXPECT_EQ(qvtk::followSettings(o).updates, 1);
}

// The spelling alone decides. The clock's name must match in case, so "clock_realtime" counts as a
// keeper, and a path outside /dev, such as a library's, is a keeper too.
TEST(QvtkFollow, ReferenceNamesAClockADeviceOrAKeeper) {
    EXPECT_EQ(qvtk::referenceOf("CLOCK_REALTIME").kind, qvtk::ReferenceSpec::realtime);
    EXPECT_EQ(qvtk::referenceOf("/dev/ptp0").kind, qvtk::ReferenceSpec::device); // even where there is none
    EXPECT_EQ(qvtk::referenceOf("/dev/null").kind, qvtk::ReferenceSpec::device);
    EXPECT_EQ(qvtk::referenceOf("nicclock").kind, qvtk::ReferenceSpec::keeper);
    EXPECT_EQ(qvtk::referenceOf("/usr/lib/libnicclock.so").kind, qvtk::ReferenceSpec::keeper);
    EXPECT_EQ(qvtk::referenceOf("clock_realtime").kind, qvtk::ReferenceSpec::keeper);
}

// The offset takes each reading against the middle of its window, and saturates.
TEST(QvtkFollow, OffsetIsTheDifferenceOfTheTwoReadingsLessTheSetOffset) {
    // This reading equals the middle of its empty window, so it adds 0 and the results below show
    // the other reading's part alone.
    const qvkrmtk_CrossTimestamp system = {5000, 5000, 5000, qvkrmtk_crossTimestampSystemClock, 1};
    // The window [1000, 1074] has its middle at 1037, and 1300 - 1037 = 263.
    const qvkrmtk_CrossTimestamp phc = {1000, 1300, 1074, qvkrmtk_crossTimestampExtended, 5}; // 263 ahead
    EXPECT_EQ(qvtk::offsetBetween(system, phc, 0), -263);
    EXPECT_EQ(qvtk::offsetBetween(phc, system, 0), 263);
    EXPECT_EQ(qvtk::offsetBetween(phc, system, 1000), 263 - 1000);
    // With windows of [0, 0] the times are the offsets themselves. INT64_MAX + 1000 does not fit
    // and stops at INT64_MAX; the reverse stops at INT64_MIN.
    const qvkrmtk_CrossTimestamp garbage = {0, INT64_MAX, 0, qvkrmtk_crossTimestampBracket, 1};
    const qvkrmtk_CrossTimestamp behind = {0, -1000, 0, qvkrmtk_crossTimestampBracket, 1};
    EXPECT_EQ(qvtk::offsetBetween(garbage, behind, 0), INT64_MAX);
    EXPECT_EQ(qvtk::offsetBetween(behind, garbage, 0), INT64_MIN);
    // The difference alone still fits: -1000 - (INT64_MAX - 2000) is INT64_MIN + 1001. Taking off
    // a set offset of 2000 then passes the lower end, so the subtraction of the set offset has to
    // saturate as well.
    const qvkrmtk_CrossTimestamp far = {0, INT64_MAX - 2000, 0, qvkrmtk_crossTimestampBracket, 1};
    EXPECT_EQ(qvtk::offsetBetween(behind, far, 0), INT64_MIN + 1001);
    EXPECT_EQ(qvtk::offsetBetween(behind, far, 2000), INT64_MIN);
}

TEST(QvtkFollow, AnUpdateRecordReadsBackAsItWasSent) {
    // Values at the edges of their types, a step too large for 32 bits and a time with nine
    // decimals, so that a narrower or rounded encoding would show.
    const qvtk::FollowUpdate sent = {
        12.345678901, -INT64_MAX, qvtk::ServoState::jump, INT32_MIN, 7000000000, true, 74, 0, 3, 1};
    qvtk::FollowUpdate read = {};
    ASSERT_TRUE(qvtk::decodeUpdate(qvtk::encodeUpdate(sent), &read));
    EXPECT_DOUBLE_EQ(read.time, sent.time);
    EXPECT_EQ(read.offset, sent.offset);
    EXPECT_EQ(read.state, sent.state);
    EXPECT_EQ(read.correction, sent.correction);
    EXPECT_EQ(read.step, sent.step);
    EXPECT_EQ(read.clamped, sent.clamped);
    EXPECT_EQ(read.clockWindow, sent.clockWindow);
    EXPECT_EQ(read.referenceWindow, sent.referenceWindow);
    EXPECT_EQ(read.clockMethod, sent.clockMethod);
    EXPECT_EQ(read.referenceMethod, sent.referenceMethod);
    // A record with too few fields is refused, and so is a complete one whose third field, the
    // state, is outside the enum.
    EXPECT_FALSE(qvtk::decodeUpdate("1 2 3", &read));
    EXPECT_FALSE(qvtk::decodeUpdate("0 0 7 0 0 0 0 0 0 0", &read)); // no such state
}

// A stand-in for the device's ioctl: answers or refuses each offset query as a case says, and
// counts the queries.
struct FakeDevice {
    int extendedError = 0; // 0: answered
    int offsetError = 0;
    int extendedCalls = 0;
    int offsetCalls = 0;
    bool backwards = false; // every sample's window runs backwards
};
// An ioctl function has no parameter for a test's own data, so the device in use is reached
// through this pointer. It must be set before fakeIoctl is called.
FakeDevice* fake = nullptr;

// For ns of 0 or more: a negative remainder would not fit the unsigned nsec.
struct ptp_clock_time at(int64_t ns) {
    struct ptp_clock_time time = {};
    time.sec = ns / 1000000000;
    time.nsec = uint32_t(ns % 1000000000);
    return time;
}

// Follows the ioctl convention: 0 when answered, else -1 with errno set. A query counts even when
// it is refused, which lets the test see whether it was asked at all.
int fakeIoctl(int, unsigned long request, void* argument) {
    if (request == PTP_SYS_OFFSET_EXTENDED) {
        ++fake->extendedCalls;
        if (fake->extendedError) {
            errno = fake->extendedError;
            return -1;
        }
        auto* r = static_cast<struct ptp_sys_offset_extended*>(argument);
        // Windows 300, 120, 90, 200, 90 ns: the first of the narrowest is kept.
        const int64_t widths[] = {300, 120, 90, 200, 90};
        // n_samples may be 5 at most, the number of widths. Each sample is system, device, system
        // time; the third, with i = 2, runs from 5000002000 to 5000002090 around the device's
        // 7000002000.
        for (unsigned i = 0; i < r->n_samples; ++i) {
            const int64_t before = 5000000000 + i * 1000;
            r->ts[i][0] = at(fake->backwards ? before + widths[i] : before);
            r->ts[i][1] = at(7000000000 + i * 1000);
            r->ts[i][2] = at(fake->backwards ? before : before + widths[i]);
        }
        return 0;
    }
    if (request == PTP_SYS_OFFSET) {
        ++fake->offsetCalls;
        if (fake->offsetError) {
            errno = fake->offsetError;
            return -1;
        }
        auto* r = static_cast<struct ptp_sys_offset*>(argument);
        // This query gives 2 * n + 1 times, system and device in turn, so neighbouring samples
        // share a system time. Moving entry 4 by 50 ns widens the second window to 250 and narrows
        // the third to 150: 8000000450 to 8000000600, around the device's 9000000500.
        for (unsigned i = 0; i <= 2 * r->n_samples; ++i) {
            // Windows 200, 250, 150, 200, 200 ns.
            r->ts[i] = at(i % 2 ? 9000000000 + i * 100 : 8000000000 + i * 100 + (i == 4 ? 50 : 0));
        }
        return 0;
    }
    // Other requests are refused as a driver without them would, and are not counted.
    errno = ENOTTY;
    return -1;
}

TEST(QvtkFollow, ADeviceIsReadByItsBestOffsetQueryAndARefusalIsRemembered) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); // no PTP clock: the last resort fails
    ASSERT_GE(fd, 0);
    struct Case {
        const char* name;
        FakeDevice device;
        bool read;
        int32_t method;
        int64_t before, time, after;
        bool noExtended, noOffset;
        int secondExtended, secondOffset; // queries of a second read
    };
    // EOPNOTSUPP and ENOTTY mean that the query does not exist, so its flag is set and the second
    // read leaves it out. EIO sets no flag: the next read tries the extended query again. Windows
    // that run backwards come from an answered query, so they set no flag either, though the read
    // falls back to the other query.
    const Case cases[] = {
        {"extended: the narrowest sample",
         {},
         true,
         qvkrmtk_crossTimestampExtended,
         5000002000,
         7000002000,
         5000002090,
         false,
         false,
         1,
         0},
        {"extended refused: sys offset's narrowest, interleaved",
         {EOPNOTSUPP, 0},
         true,
         qvkrmtk_crossTimestampOffset,
         8000000450,
         9000000500,
         8000000600,
         true,
         false,
         0,
         1},
        {"extended fails otherwise: sys offset for this read only",
         {EIO, 0},
         true,
         qvkrmtk_crossTimestampOffset,
         8000000450,
         9000000500,
         8000000600,
         false,
         false,
         1,
         1},
        {"every window backwards: sys offset",
         {0, 0, 0, 0, true},
         true,
         qvkrmtk_crossTimestampOffset,
         8000000450,
         9000000500,
         8000000600,
         false,
         false,
         1,
         1},
        {"both refused: the bracket, which /dev/null cannot give",
         {ENOTTY, EOPNOTSUPP},
         false,
         0,
         0,
         0,
         0,
         true,
         true,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the cases are const and the fake counts its calls in the device.
        FakeDevice device = c.device;
        fake = &device;
        bool noExtended = false, noOffset = false;
        // Filled with -1, which no case expects, so that a failed read that wrote to it would be
        // noticed.
        qvkrmtk_CrossTimestamp reading = {-1, -1, -1, -1, -1};
        EXPECT_EQ(qvtk::readDevice(fd, &fakeIoctl, &noExtended, &noOffset, &reading), c.read);
        EXPECT_EQ(noExtended, c.noExtended);
        EXPECT_EQ(noOffset, c.noOffset);
        if (c.read) {
            EXPECT_EQ(reading.method, c.method);
            EXPECT_EQ(reading.samples, 5);
            EXPECT_EQ(reading.before, c.before);
            EXPECT_EQ(reading.time, c.time);
            EXPECT_EQ(reading.after, c.after);
        } else {
            EXPECT_EQ(reading.time, -1); // untouched
        }
        // What was refused is not asked again.
        const int extendedBefore = device.extendedCalls, offsetBefore = device.offsetCalls;
        // The same two flags go in again, as they carry what the first read learnt. Only the
        // growth of the counters is compared, since the first read has already added to them.
        qvtk::readDevice(fd, &fakeIoctl, &noExtended, &noOffset, &reading);
        EXPECT_EQ(device.extendedCalls - extendedBefore, c.secondExtended);
        EXPECT_EQ(device.offsetCalls - offsetBefore, c.secondOffset);
    }
    // The pointer would otherwise outlive the last case's device.
    fake = nullptr;
    close(fd);
}

} // namespace
