// The interface's time arithmetic: the counts, the two splits, the part-by-part step and the time_t
// range, at the edges where a hand-written copy goes wrong.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>

#include "qvtime/interface_time.h"

namespace {

using qvtime::Split;

TEST(InterfaceTime, CountsOfTimespecsWrapBeyondTheSixtyFourBitRange) {
    struct Case {
        int64_t seconds;
        long nanoseconds;
        int64_t count;
    };
    const Case cases[] = {
        {1700000000, 123456789, INT64_C(1700000000123456789)},
        {0, 0, 0},
        {-1, 500000000, -500000000},
        {9223372036, 854775807, INT64_MAX},
        {9223372036, 854775808, INT64_MIN}, // one past the range
        {-9223372037, 145224192, INT64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        if (!qvtime::fitsTimeT(c.seconds)) {
            continue;
        }
        struct timespec time = {};
        time.tv_sec = static_cast<time_t>(c.seconds);
        time.tv_nsec = c.nanoseconds;
        EXPECT_EQ(qvtime::toNanoseconds(time), c.count);
    }
    EXPECT_EQ(qvtime::wrappingAdd(INT64_MAX, 1), INT64_MIN);
    EXPECT_EQ(qvtime::wrappingAdd(INT64_MIN, -1), INT64_MAX);
}

TEST(InterfaceTime, ACheckedCountRefusesWhatWouldWrap) {
    struct Case {
        int64_t seconds;
        int64_t nanoseconds;
        bool fits;
        int64_t count;
    };
    const Case cases[] = {
        {1700000000, 123456789, true, INT64_C(1700000000123456789)},
        {9223372036, 854775807, true, INT64_MAX},
        {9223372036, 854775808, false, 0}, // the sum overflows
        {9223372037, 0, false, 0},         // the product overflows
        {-9223372036, -854775808, true, INT64_MIN},
        {-9223372037, 145224192, false, 0}, // the product overflows, though the sum would fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        int64_t count = 42;
        EXPECT_EQ(qvtime::countOf(c.seconds, c.nanoseconds, &count), c.fits);
        EXPECT_EQ(count, c.fits ? c.count : 42);
    }
}

TEST(InterfaceTime, TheTwoSplitsDifferOnlyForNegativeRemainders) {
    struct Case {
        int64_t count;
        Split truncated;
        Split floored;
    };
    const Case cases[] = {
        {1500000000, {1, 500000000}, {1, 500000000}},
        {-1500000000, {-1, -500000000}, {-2, 500000000}},
        {-1, {0, -1}, {-1, 999999999}},
        {-1000000000, {-1, 0}, {-1, 0}},
        {0, {0, 0}, {0, 0}},
        {INT64_MAX, {9223372036, 854775807}, {9223372036, 854775807}},
        {INT64_MIN, {-9223372036, -854775808}, {-9223372037, 145224192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const Split truncated = qvtime::splitTruncated(c.count);
        EXPECT_EQ(truncated.seconds, c.truncated.seconds);
        EXPECT_EQ(truncated.nanoseconds, c.truncated.nanoseconds);
        const Split floored = qvtime::splitFloored(c.count);
        EXPECT_EQ(floored.seconds, c.floored.seconds);
        EXPECT_EQ(floored.nanoseconds, c.floored.nanoseconds);
    }
}

TEST(InterfaceTime, AnOffsetIsAddedPartByPartAndCarriedOnce) {
    struct Case {
        Split time;
        int64_t offset;
        Split sum;
    };
    const Case cases[] = {
        {{100, 200000000}, -1500000000, {98, 700000000}},
        {{100, 500000000}, 500000000, {101, 0}},
        {{100, 0}, -1, {99, 999999999}},
        {{100, 999999999}, 999999999, {101, 999999998}},
        {{1700000000, 0}, INT64_C(-1600000000000000000), {100000000, 0}},
        {{1000, 0}, INT64_MAX, {9223373036, 854775807}}, // beyond the count's range, not wrapped
        {{INT64_MAX, 999999999}, 1, {INT64_MIN, 0}},     // the seconds wrap, defined
        {{100, 3000000000}, 0, {101, 2000000000}},       // nanoseconds out of range: carried once only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const Split sum = qvtime::addOffset(c.time, c.offset);
        EXPECT_EQ(sum.seconds, c.sum.seconds);
        EXPECT_EQ(sum.nanoseconds, c.sum.nanoseconds);
    }
}

TEST(InterfaceTime, ATimespecHoldsOnlySecondsThatFitTimeT) {
    constexpr bool narrowTime = sizeof(time_t) < sizeof(int64_t);
    const int64_t secondsCases[] = {INT32_MAX, INT64_C(1) + INT32_MAX, INT32_MIN, INT64_C(-1) + INT32_MIN,
                                    INT64_MAX};
    for (const int64_t seconds : secondsCases) {
        SCOPED_TRACE(seconds);
        const bool fits = !narrowTime || (seconds >= INT32_MIN && seconds <= INT32_MAX);
        EXPECT_EQ(qvtime::fitsTimeT(seconds), fits);
        struct timespec out = {7, 7};
        errno = 0;
        EXPECT_EQ(qvtime::toTimespec({seconds, 5}, &out), fits);
        if (fits) {
            EXPECT_EQ(static_cast<int64_t>(out.tv_sec), seconds);
            EXPECT_EQ(out.tv_nsec, 5);
        } else {
            EXPECT_EQ(errno, EOVERFLOW);
            EXPECT_EQ(out.tv_sec, 7) << "a refused time leaves the timespec alone";
        }
    }
}

} // namespace
