// Reading and stepping CLOCK_REALTIME, and the seeded flag.
#include "sysclock_fixture.h"

#include <cstdint>
#include <functional>

namespace sysclocktest {
namespace {

TEST_F(SysclockTest, GetTimeGivesNanosecondsOfTheRealtimeClock) {
    fakeclock::state().now = {1700000000, 123456789};
    HostStatus status;
    int64_t time = 0;
    keeper->getTime(&time, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(time, INT64_C(1700000000123456789));
    ASSERT_EQ(fakeclock::state().gettimeCalls.size(), 1u);
    EXPECT_EQ(fakeclock::state().gettimeCalls[0], CLOCK_REALTIME);
    EXPECT_TRUE(logs().empty());
}

struct StepCase {
    long nowSeconds;
    long nowNanoseconds;
    int64_t offset;
    long seconds;
    long nanoseconds;
};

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
        EXPECT_EQ(keeper->isSeeded(), 1);
    }
    EXPECT_TRUE(logs().empty());
}

struct SeededStep {
    const char* action;
    std::function<void(qvtesthost::PluginHost&, HostStatus&)> run;
    int32_t seeded;
};

TEST_F(SysclockTest, SeededFollowsSuccessfulStepsUntilTheNextInitialisation) {
    auto initialize = [](qvtesthost::PluginHost& keeper, HostStatus& status) { keeper.initialize(&status); };
    auto step = [](qvtesthost::PluginHost& keeper, HostStatus& status) { keeper.snapTime(1000, &status); };
    auto failingSet = [](qvtesthost::PluginHost& keeper, HostStatus& status) {
        fakeclock::state().settimeFailure = {-1, EPERM};
        keeper.snapTime(1000, &status);
        fakeclock::state().settimeFailure = {};
    };
    auto failingGet = [](qvtesthost::PluginHost& keeper, HostStatus& status) {
        fakeclock::state().gettimeFailure = {-1, EINVAL};
        keeper.snapTime(1000, &status);
        fakeclock::state().gettimeFailure = {};
    };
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
        {"initialise", initialize, 0},
    };
    EXPECT_EQ(keeper->isSeeded(), 0);
    for (const SeededStep& s : steps) {
        SCOPED_TRACE(s.action);
        HostStatus status;
        s.run(*keeper, status);
        EXPECT_EQ(keeper->isSeeded(), s.seeded);
    }
}

} // namespace
} // namespace sysclocktest
