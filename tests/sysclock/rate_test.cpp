// Slewing: the reset at initialisation, corrections into tick and frequency and back, the limit.
#include "sysclock_fixture.h"

#include <cstdint>
#include <limits>

namespace sysclocktest {
namespace {

// Both flags go in one call, so tick and frequency change together.
constexpr unsigned rateModes = 0x4002; // ADJ_TICK | ADJ_FREQUENCY
constexpr char tooHigh[] = "Timekeeper rate adjustment too high, unable to adjust";

// The fake kernel starts off nominal (10003 and 12345), so only a write of both values can bring
// it to 10000 and 0. Resetting the rate neither reads nor steps the time, and it does not mark the
// keeper as seeded.
TEST_F(SysclockTest, InitialisationResetsTickAndFrequencyToNominal) {
    fakeclock::state().kernelTick = 10003;
    fakeclock::state().kernelFreq = 12345;
    HostStatus status;
    keeper->initialize(&status);
    EXPECT_EQ(status.code, 0);
    ASSERT_EQ(fakeclock::state().adjtimexCalls.size(), 1u);
    EXPECT_TRUE(fakeclock::sameBytes(fakeclock::state().adjtimexCalls[0],
                                     fakeclock::expectedTimex(rateModes, 10000, 0)));
    EXPECT_EQ(fakeclock::state().kernelTick, 10000);
    EXPECT_EQ(fakeclock::state().kernelFreq, 0);
    EXPECT_EQ(keeper->isSeeded(), 0);
    EXPECT_TRUE(fakeclock::state().gettimeCalls.empty());
    EXPECT_TRUE(fakeclock::state().settimeCalls.empty());
}

// A correction is in parts per billion. One tick unit is 1 us in the nominal 10000 us, or 100000
// ppb; one frequency unit is 2^-16 ppm, so 1 ppb is 65.536 units. 250000 therefore becomes two
// extra tick units plus 50000 ppb, and 50000 * 65.536 = 3276800.
struct RateCase {
    int32_t correction;
    long tick;
    long freq;
    int32_t readBack; // both conversions truncate toward zero
};

// Whole multiples of 100000 go into the tick and the remainder, with the same sign, into the
// frequency. 12345 gives 809041.92, cut to 809041, which converts back to 12344.98 and is cut
// again to 12344. Whole tick units such as 500000 come back exact.
TEST_F(SysclockTest, CorrectionsSplitIntoTickAndFrequencyAndReadBack) {
    const RateCase cases[] = {
        {250000, 10002, 3276800, 250000},
        {-250000, 9998, -3276800, -250000},
        {12345, 10000, 809041, 12344},
        {-12345, 10000, -809041, -12344},
        {500000, 10005, 0, 500000},
        {-500000, 9995, 0, -500000},
        {0, 10000, 0, 0},
        {100000, 10001, 0, 100000},
        {99999, 10000, 6553534, 99998},
        {-99999, 10000, -6553534, -99998},
        {1, 10000, 65, 0},
        {-1, 10000, -65, 0},
        {150001, 10001, 3276865, 150000},
    };
    initializeCleanly();
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.correction);
        // Keeps the indices below valid: entry 0 is this case's write and entry 1 its read.
        fakeclock::state().adjtimexCalls.clear();
        HostStatus status;
        keeper->setCorrectionPerSecond(c.correction, &status);
        EXPECT_EQ(status.code, 0);
        ASSERT_EQ(fakeclock::state().adjtimexCalls.size(), 1u);
        EXPECT_TRUE(fakeclock::sameBytes(fakeclock::state().adjtimexCalls[0],
                                         fakeclock::expectedTimex(rateModes, c.tick, c.freq)));
        // No case reads back 7, so a getter that leaves its output alone is caught.
        int32_t readBack = 7;
        keeper->getCorrectionPerSecond(&readBack, &status);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(readBack, c.readBack);
        ASSERT_EQ(fakeclock::state().adjtimexCalls.size(), 2u);
        // The read passes an all-zero record: modes 0 only reads.
        EXPECT_TRUE(
            fakeclock::sameBytes(fakeclock::state().adjtimexCalls[1], fakeclock::expectedTimex(0, 0, 0)));
        EXPECT_EQ(status.reallocCalls.size(), 0u);
    }
    EXPECT_TRUE(logs().empty());
}

struct LimitCase {
    int32_t correction;
    bool accepted;
};

// No initialisation precedes the setter here, so the limit holds without it. The bound is
// inclusive: 500000 ppb (500 ppm) either way.
TEST_F(SysclockTest, LimitAcceptsTheMaximumAndRejectsBeyondWithoutTouchingTheClock) {
    const LimitCase cases[] = {
        {500000, true},
        {-500000, true},
        {500001, false},
        {-500001, false},
        {std::numeric_limits<int32_t>::max(), false},
        // Its magnitude has no int32: the test must not overflow into acceptance.
        {std::numeric_limits<int32_t>::min(), false},
        {std::numeric_limits<int32_t>::min() + 1, false},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.correction);
        fakeclock::state().adjtimexCalls.clear();
        HostStatus status;
        keeper->setCorrectionPerSecond(c.correction, &status);
        if (c.accepted) {
            EXPECT_EQ(status.code, 0);
            EXPECT_EQ(fakeclock::state().adjtimexCalls.size(), 1u);
            EXPECT_TRUE(logs().empty());
        } else {
            EXPECT_EQ(status.code, -52005);
            // A refusal comes before adjtimex is called, so the rate already set stays in force.
            EXPECT_TRUE(fakeclock::state().adjtimexCalls.empty());
            // logs() also empties the queue, so the next case starts without this line.
            EXPECT_EQ(logs(), (std::vector<LogLine>{{LOG_ERR, tooHigh}}));
        }
        EXPECT_EQ(status.jsonBuffer, nullptr); // codes only, no error data
    }
}

// A correction counts from nominal, not from the rate in force: adding the two would give 237655.
// The first call raises the tick to 10002, so the second must write 10000 back although its own
// share of the tick is zero.
TEST_F(SysclockTest, SettingReplacesTheEarlierCorrection) {
    HostStatus status;
    keeper->setCorrectionPerSecond(250000, &status);
    keeper->setCorrectionPerSecond(-12345, &status);
    int32_t readBack = 0;
    keeper->getCorrectionPerSecond(&readBack, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(readBack, -12344);
    EXPECT_EQ(fakeclock::state().kernelTick, 10000);
}

struct KernelRateCase {
    long tick;
    long freq;
    int32_t correction;
};

// The rates are planted in the fake kernel directly, past the setter's limit. Tick 31474 is 21474
// units over nominal, or 2147400000 ppb, and 5481891 / 65.536 adds 83647, which makes 2147483647;
// 5481958 adds 83648 and saturates. With both values at opposite extremes the tick's share is the
// larger, so its sign decides.
TEST_F(SysclockTest, ReadBackOfAnyKernelRateIsExactOrSaturates) {
    constexpr long longMax = std::numeric_limits<long>::max();
    constexpr long longMin = std::numeric_limits<long>::min();
    constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
    constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();
    const KernelRateCase cases[] = {
        {11000, 32768000, 100500000}, // the kernel's extremes: tick +10 %, freq +500 ppm
        {9000, -32768000, -100500000},
        {31474, 0, 2147400000},
        {31474, 5481891, int32Max}, // exactly the largest int32
        {31474, 5481958, int32Max}, // one beyond: saturated
        {-11474, -5481891, -2147483647},
        {-11474, -5481957, int32Min}, // exactly the smallest int32
        {-11474, -5482022, int32Min}, // one beyond: saturated
        {longMax, 0, int32Max},
        {longMin, 0, int32Min},
        {longMax, longMin, int32Max},
        {longMin, longMax, int32Min},
        // With a 64-bit long the frequency alone is beyond the int32 range.
        {10000, longMax, sizeof(long) == 8 ? int32Max : 32767999},
        {10000, longMin, sizeof(long) == 8 ? int32Min : -32768000},
        {0, 0, -1000000000},
    };
    for (const KernelRateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "tick " << c.tick << " freq " << c.freq);
        fakeclock::state().kernelTick = c.tick;
        fakeclock::state().kernelFreq = c.freq;
        HostStatus status;
        int32_t correction = 7;
        keeper->getCorrectionPerSecond(&correction, &status);
        // Saturation is not an error.
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(correction, c.correction);
    }
}

} // namespace
} // namespace sysclocktest
