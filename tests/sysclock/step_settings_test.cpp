// Steps inside the kernel (adjtimex with ADJ_SETOFFSET | ADJ_NANO), chosen by the keeper's own
// settings file at initialisation.
#include "set_offset_cases.h"
#include "sysclock_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

namespace sysclocktest {
namespace {

constexpr unsigned setOffsetModes = ADJ_SETOFFSET | ADJ_NANO;
static_assert(setOffsetModes == 0x2100);

std::string settingsPath() {
    return qvtesthost::session().root() + "/etc/qv-kronel-sysclock.json";
}

// Adds the settings file to the fixture. The file lives under the session's root, outside the
// private plug-in instance, so it has to be removed after a test or the next one could initialise
// with it.
class StepSettingsTest : public SysclockTest {
protected:
    void TearDown() override {
        std::filesystem::remove(settingsPath());
        SysclockTest::TearDown();
    }

    // Initialises with the given settings file (none: no file) and returns its log lines.
    std::vector<LogLine> initializeWith(const std::optional<std::string>& settings) {
        std::filesystem::remove(settingsPath());
        if (settings) {
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before initialize() can read it.
            std::ofstream(settingsPath(), std::ios::binary) << *settings;
        }
        // Drops older lines, so that the returned ones come from this initialisation alone.
        logs();
        HostStatus status;
        keeper->initialize(&status);
        EXPECT_EQ(status.code, 0);
        return logs();
    }
};

// Only a top-level member holding the JSON value true selects the kernel step. The other cases,
// even a file that is not JSON, fall back to reading and setting the clock, and initialisation
// still succeeds.
TEST_F(StepSettingsTest, OnlyATrueMemberStepsInsideTheKernel) {
    struct Case {
        const char* name;
        std::optional<std::string> settings;
        bool setOffset;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false},
        {"true", R"({"stepWithSetOffset": true})", true},
        {"false", R"({"stepWithSetOffset": false})", false},
        {"a string", R"({"stepWithSetOffset": "true"})", false},
        {"a number", R"({"stepWithSetOffset": 1})", false},
        {"nested", R"({"x": {"stepWithSetOffset": true}})", false},
        {"not JSON", "stepWithSetOffset", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LogLine> lines = initializeWith(c.settings);
        const LogLine notice{LOG_INFO, "Stepping the clock with adjtimex(ADJ_SETOFFSET), as " +
                                           settingsPath() + " says"};
        EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), c.setOffset ? 1 : 0);
        // Initialisation itself calls adjtimex to reset the rate; without clearing, that call
        // would be counted as a step.
        fakeclock::state().adjtimexCalls.clear();
        fakeclock::state().gettimeCalls.clear();
        fakeclock::state().settimeCalls.clear();
        HostStatus status;
        keeper->snapTime(1500000000, &status);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(keeper->isSeeded(), 1);
        // A step inside the kernel is one adjtimex call; the other way takes one gettime and one
        // settime.
        EXPECT_EQ(fakeclock::state().adjtimexCalls.size(), c.setOffset ? 1u : 0u);
        EXPECT_EQ(fakeclock::state().settimeCalls.size(), c.setOffset ? 0u : 1u);
        EXPECT_EQ(fakeclock::state().gettimeCalls.size(), c.setOffset ? 0u : 1u);
    }
}

// Seconds round down so that the nanoseconds stay within 0 to 999999999: -1 ns is written as -1 s
// plus 999999999 ns.
TEST_F(StepSettingsTest, OffsetIsPassedAsSecondsAndNonNegativeNanoseconds) {
    initializeWith(R"({"stepWithSetOffset":true})");
    for (const qvtest::SetOffsetCase& c : qvtest::setOffsetCases) {
        SCOPED_TRACE(c.offset);
        fakeclock::state().adjtimexCalls.clear();
        HostStatus status;
        keeper->snapTime(c.offset, &status);
        // Where time_t is narrower than 64 bits, an offset that does not fit must be refused
        // before adjtimex is called. With a 64-bit time_t this branch is not taken.
        if (sizeof(time_t) < sizeof(int64_t) && !qvtest::fitsThirtyTwoBits(c)) {
            EXPECT_EQ(status.code, -1);
            EXPECT_TRUE(fakeclock::state().adjtimexCalls.empty());
            logs();
            continue;
        }
        EXPECT_EQ(status.code, 0);
        ASSERT_EQ(fakeclock::state().adjtimexCalls.size(), 1u);
        const timex& call = fakeclock::state().adjtimexCalls[0];
        EXPECT_EQ(call.modes, setOffsetModes);
        EXPECT_EQ(static_cast<int64_t>(call.time.tv_sec), c.seconds);
        EXPECT_EQ(static_cast<int64_t>(call.time.tv_usec), c.nanoseconds);
        // Tick and frequency stay zero, as the modes ask for no rate change.
        EXPECT_EQ(call.tick, 0);
        EXPECT_EQ(call.freq, 0);
    }
}

TEST_F(StepSettingsTest, AFailedStepIsReportedAsAFailedAdjtimexAndLeavesTheSeededFlag) {
    initializeWith(R"({"stepWithSetOffset":true})");
    // Set only after initialisation, whose own adjtimex call has to succeed.
    fakeclock::state().adjtimexFailure = {-1, EPERM};
    HostStatus status;
    keeper->snapTime(1000, &status);
    EXPECT_EQ(status.code, -1);
    EXPECT_EQ(keeper->isSeeded(), 0);
    EXPECT_EQ(logs(), (std::vector<LogLine>{
                          {LOG_ERR, "adjtimex() call failed: errno: 1, \"Operation not permitted\""}}));
}

TEST_F(StepSettingsTest, TheSettingLastsUntilTheNextInitialisation) {
    initializeWith(R"({"stepWithSetOffset":true})");
    // The keeper took the setting at initialisation, so deleting the file now does not change the
    // next step.
    std::filesystem::remove(settingsPath());
    HostStatus status;
    fakeclock::state().adjtimexCalls.clear();
    keeper->snapTime(1000, &status);
    EXPECT_EQ(fakeclock::state().adjtimexCalls.size(), 1u);
    initializeWith(std::nullopt);
    fakeclock::state().adjtimexCalls.clear();
    keeper->snapTime(1000, &status);
    EXPECT_TRUE(fakeclock::state().adjtimexCalls.empty());
    EXPECT_EQ(status.code, 0);
}

} // namespace
} // namespace sysclocktest
