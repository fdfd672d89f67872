// Reading and stepping CLOCK_REALTIME, and the seeded flag.
#include "sysclock_fixture.h"

#include <cstdint>
#include <functional>
#include <limits>

namespace sysclocktest {
namespace {

// The fake clock stands at 1700000000 s and 123456789 ns, so the one number expected is 1700000000
// * 1000000000 + 123456789.
TEST_F(SysclockTest, GetTimeGivesNanosecondsOfTheRealtimeClock) {
    fakeclock::state().now = {1700000000, 123456789};
    HostStatus status;
    int64_t time = 0;
    keeper->getTime(&time, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(time, INT64_C(1700000000123456789));
    // An ASSERT, since the next line takes the first element, which an empty list does not have.
    ASSERT_EQ(fakeclock::state().gettimeCalls.size(), 1u);
    EXPECT_EQ(fakeclock::state().gettimeCalls[0], CLOCK_REALTIME);
    EXPECT_TRUE(logs().empty());
}

// The keeper's clock is the system clock: one read is the keeper's time and both ends of the window.
TEST_F(SysclockTest, CrossTimestampIsOneReadOfTheRealtimeClock) {
    fakeclock::state().now = {1700000000, 123456789};
    HostStatus status;
    // Zeroed first, so a time that the keeper leaves unwritten stays 0 and fails the comparison
    // below.
    qvkrmtk_CrossTimestamp reading = {};
    keeper->getCrossTimestamp(&reading, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(reading.before, INT64_C(1700000000123456789));
    EXPECT_EQ(reading.time, INT64_C(1700000000123456789));
    EXPECT_EQ(reading.after, INT64_C(1700000000123456789));
    EXPECT_EQ(reading.method, qvkrmtk_crossTimestampSystemClock);
    EXPECT_EQ(reading.samples, 1);
    EXPECT_EQ(fakeclock::state().gettimeCalls, std::vector<clockid_t>{CLOCK_REALTIME});
    EXPECT_TRUE(logs().empty());
}

// A clock reading, the offset to step it by, and the time that clock_settime() must then be given,
// with its nanoseconds in [0, 1000000000).
struct StepCase {
    long nowSeconds;
    long nowNanoseconds;
    int64_t offset;
    long seconds;
    long nanoseconds;
};

// Both directions of the carry are covered. In the first case 100.2 s less 1.5 s is 98.7 s:
// splitting the offset into -1 s and -500000000 ns leaves -300000000 ns, so a second has to be
// borrowed to reach 98 s and 700000000 ns. A zero offset still sets the clock once.
TEST_F(SysclockTest, StepAddsTheOffsetAndNormalisesNanoseconds) {
    const StepCase cases[] = {
        {100, 200000000, -1500000000, 98, 700000000},
        {100, 500000000, 500000000, 101, 0}, // exactly one second carries
        {100, 999999999, 1, 101, 0},
        {100, 0, -1, 99, 999999999},
        {100, 200000000, -200000000, 100, 0},
        {100, 200000000, 2300000000, 102, 500000000},
        {100, 200000000, 0, 100, 200000000},
        {100, 999999999, 999999999, 101, 999999998},
        {100, 0, -999999999, 99, 1},
        {1700000000, 0, INT64_C(-1600000000000000000), 100000000, 0},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.offset);
        fakeclock::state().now = {c.nowSeconds, c.nowNanoseconds};
        // The recorded calls outlive a case, so both lists are emptied for the counts below to be
        // those of this step alone.
        fakeclock::state().settimeCalls.clear();
        fakeclock::state().gettimeCalls.clear();
        HostStatus status;
        keeper->snapTime(c.offset, &status);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(fakeclock::state().gettimeCalls, std::vector<clockid_t>{CLOCK_REALTIME});
        ASSERT_EQ(fakeclock::state().settimeCalls.size(), 1u);
        const fakeclock::SetTimeCall& set = fakeclock::state().settimeCalls[0];
        EXPECT_EQ(set.clock, CLOCK_REALTIME);
        EXPECT_EQ(set.time.tv_sec, c.seconds);
        EXPECT_EQ(set.time.tv_nsec, c.nanoseconds);
        // From the second case on the flag is already 1, so those cases show only that a step
        // leaves it set.
        EXPECT_EQ(keeper->isSeeded(), 1);
    }
    EXPECT_TRUE(logs().empty());
}

// The target is int64_t even where long and time_t have 32 bits, so that a time the keeper cannot
// set can still be written down.
struct RangeCase {
    long nowSeconds;
    long nowNanoseconds;
    int64_t offset;
    int64_t seconds; // the target; with a 32-bit time_t only its range can be set
};

// The same table serves both widths of time_t: with 64 bits every step must succeed, with 32 bits
// only those whose target lies from int32Min to int32Max.
TEST_F(SysclockTest, StepBeyondTheTimeTRangeFailsWithoutSettingTheClock) {
    // All three constants are int64_t, so that int32Max + 1 and the products with ns are worked
    // out in 64 bits instead of overflowing an int.
    constexpr int64_t int32Max = std::numeric_limits<int32_t>::max();
    constexpr int64_t int32Min = std::numeric_limits<int32_t>::min();
    constexpr int64_t ns = 1000000000;
    // The cases sit on both edges. In the third, 2147483647.5 s plus 0.5 s leaves the range only
    // once the nanoseconds carry. In the last, a single nanosecond below int32Min normalises to
    // int32Min - 1 seconds and 999999999 ns.
    const RangeCase cases[] = {
        {1700000000, 0, (int32Max - 1700000000) * ns, int32Max},
        {1700000000, 0, (int32Max - 1700000000 + 1) * ns, int32Max + 1},
        {int32Max, 500000000, 500000000, int32Max + 1}, // carried over by the normalisation
        {1700000000, 0, (INT64_C(1) << 32) * ns, 1700000000 + (INT64_C(1) << 32)}, // would wrap to now
        {100, 0, (int32Min - 100) * ns, int32Min},
        {100, 0, (int32Min - 100) * ns - 1, int32Min - 1},
    };
    constexpr bool narrowTime = sizeof(time_t) < sizeof(int64_t);
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.seconds);
        fakeclock::reset();
        fakeclock::state().now = {c.nowSeconds, c.nowNanoseconds};
        // An earlier case may have set the flag already, so a refused step is held to the value
        // found here and not to 0.
        const int32_t seededBefore = keeper->isSeeded();
        HostStatus status;
        keeper->snapTime(c.offset, &status);
        const bool representable = c.seconds >= int32Min && c.seconds <= int32Max;
        // No call reaches the fake clock, so the keeper raises the error itself, before the
        // clock_settime() that its message names; 75 is EOVERFLOW on Linux.
        if (narrowTime && !representable) {
            EXPECT_EQ(status.code, -1);
            EXPECT_TRUE(fakeclock::state().settimeCalls.empty());
            EXPECT_EQ(keeper->isSeeded(), seededBefore);
            EXPECT_EQ(logs(), (std::vector<LogLine>{
                                  {LOG_ERR, "clock_settime() call failed: errno: 75, \"Value too large for "
                                            "defined data type\""}}));
        } else {
            EXPECT_EQ(status.code, 0);
            ASSERT_EQ(fakeclock::state().settimeCalls.size(), 1u);
            EXPECT_EQ(static_cast<int64_t>(fakeclock::state().settimeCalls[0].time.tv_sec), c.seconds);
            EXPECT_EQ(keeper->isSeeded(), 1);
            EXPECT_TRUE(logs().empty());
        }
    }
}

// One action on the keeper and the value the flag must have after it. The steps share one keeper,
// so each row depends on the rows before it and their order matters.
struct SeededStep {
    const char* action;
    std::function<void(qvtesthost::PluginHost&, HostStatus&)> run;
    int32_t seeded;
};

TEST_F(SysclockTest, SeededFollowsSuccessfulStepsUntilTheNextInitialisation) {
    auto initialize = [](qvtesthost::PluginHost& keeper, HostStatus& status) { keeper.initialize(&status); };
    auto step = [](qvtesthost::PluginHost& keeper, HostStatus& status) { keeper.snapTime(1000, &status); };
    // The failure is lifted again before the lambda returns; otherwise the later plain steps would
    // fail too.
    auto failingSet = [](qvtesthost::PluginHost& keeper, HostStatus& status) {
        fakeclock::state().settimeFailure = {-1, EPERM};
        keeper.snapTime(1000, &status);
        fakeclock::state().settimeFailure = {};
    };
    // A step reads the clock before it can add the offset, so a failing read ends it early, and
    // the flag must stay as it was.
    auto failingGet = [](qvtesthost::PluginHost& keeper, HostStatus& status) {
        fakeclock::state().gettimeFailure = {-1, EINVAL};
        keeper.snapTime(1000, &status);
        fakeclock::state().gettimeFailure = {};
    };
    // The reset of tick and frequency may fail; initialisation resets the flag all the same.
    auto failingInitialize = [](qvtesthost::PluginHost& keeper, HostStatus& status) {
        fakeclock::state().adjtimexFailure = {-1, EPERM};
        keeper.initialize(&status);
        fakeclock::state().adjtimexFailure = {};
    };
    // The failing set and the failing get each run once with the flag at 0 and once with it at 1,
    // which shows that a failed step neither sets nor clears it.
    const SeededStep steps[] = {
        {"initialise", initialize, 0},
        {"failing set", failingSet, 0},
        {"step", step, 1},
        {"failing set after a step", failingSet, 1},
        {"failing get", failingGet, 1},
        {"initialise again", initialize, 0},
        {"failing get", failingGet, 0},
        {"step", step, 1},
        {"step again", step, 1},
        {"initialise with a failing reset", failingInitialize, 0},
        {"step after it", step, 1},
        {"initialise", initialize, 0},
    };
    EXPECT_EQ(keeper->isSeeded(), 0);
    for (const SeededStep& s : steps) {
        SCOPED_TRACE(s.action);
        // A new status for each step, so that the error of a failing action is not handed to the
        // next one.
        HostStatus status;
        s.run(*keeper, status);
        EXPECT_EQ(keeper->isSeeded(), s.seeded);
    }
}

} // namespace
} // namespace sysclocktest
