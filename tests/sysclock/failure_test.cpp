// Failing clock calls: the log line and level, the code, what goes on, and the precedence of a
// status the caller already filled.
#include "sysclock_fixture.h"

#include <cerrno>
#include <cstdint>
#include <functional>

namespace sysclocktest {
namespace {

// Drives the keeper's entry points against a fake clock whose calls are made to fail, and checks
// the status code, the log and the outputs. failureCases() pairs an entry point with the fake call
// that fails and the log lines expected; two tests walk that table, first with a fresh status,
// then with one already holding an error. The planted failure lives in the shared
// fakeclock::state(), so a case resets it, plants its failure, calls the keeper and then compares
// logs(). The later tests show that a negative code survives a failure while a positive one is
// replaced.
enum class Hook { adjtimex, gettime, settime };

// result and error are what the faked call returns and the errno it leaves. lines is the complete
// log expected, in order, so an extra line fails the case too.
struct FailureCase {
    const char* operation;
    Hook hook;
    int result;
    int error;
    std::function<void(qvtesthost::PluginHost&, qverr_StatusRecord*)> call;
    std::vector<LogLine> lines;
};

// A value no case should produce, so that a write to an output on failure shows.
constexpr int32_t untouched = 77;
int32_t correctionOut = untouched;
int64_t timeOut = untouched;
// Not refilled between cases, unlike the two above: a stray write would go on failing the later
// cases.
qvkrmtk_CrossTimestamp crossOut = {untouched, untouched, untouched, untouched, untouched};

// The lambdas capture nothing and write to the outputs above. For clock_gettime a result of 1
// counts as failure just like -1. snapTime appears twice because it reads the clock before setting
// it, and each half can fail.
std::vector<FailureCase> failureCases() {
    return {
        {"initialize",
         Hook::adjtimex,
         -1,
         EPERM,
         [](qvtesthost::PluginHost& k, qverr_StatusRecord* s) { k.initialize(s); },
         // Initialisation goes on to the configuration step.
         {{LOG_ERR, "adjtimex() call failed: errno: 1, \"Operation not permitted\""},
          {LOG_INFO, notFoundLine(500000)}}},
        {"getCorrectionPerSecond",
         Hook::adjtimex,
         -1,
         EINVAL,
         [](qvtesthost::PluginHost& k, qverr_StatusRecord* s) {
             // Unlike getTime, this call writes its output even when it fails, which
             // FailedReadWritesTheZeroRecordsCorrection pins down.
             k.getCorrectionPerSecond(&correctionOut, s);
         },
         {{LOG_ERR, "adjtimex() call failed: errno: 22, \"Invalid argument\""}}},
        {"setCorrectionPerSecond",
         Hook::adjtimex,
         -1,
         EBUSY,
         [](qvtesthost::PluginHost& k, qverr_StatusRecord* s) { k.setCorrectionPerSecond(250000, s); },
         {{LOG_ERR, "adjtimex() call failed: errno: 16, \"Device or resource busy\""}}},
        {"getTime",
         Hook::gettime,
         -1,
         EINVAL,
         [](qvtesthost::PluginHost& k, qverr_StatusRecord* s) { k.getTime(&timeOut, s); },
         {{LOG_ERR, "clock_gettime() call failed: errno: 22, \"Invalid argument\""}}},
        {"getTime with a result other than -1",
         Hook::gettime,
         1,
         EFAULT,
         [](qvtesthost::PluginHost& k, qverr_StatusRecord* s) { k.getTime(&timeOut, s); },
         {{LOG_ERR, "clock_gettime() call failed: errno: 14, \"Bad address\""}}},
        {"getCrossTimestamp",
         Hook::gettime,
         -1,
         EINVAL,
         [](qvtesthost::PluginHost& k, qverr_StatusRecord* s) { k.getCrossTimestamp(&crossOut, s); },
         {{LOG_ERR, "clock_gettime() call failed: errno: 22, \"Invalid argument\""}}},
        {"snapTime reading",
         Hook::gettime,
         -1,
         EFAULT,
         [](qvtesthost::PluginHost& k, qverr_StatusRecord* s) { k.snapTime(5, s); },
         {{LOG_ERR, "clock_gettime() call failed: errno: 14, \"Bad address\""}}},
        {"snapTime setting",
         Hook::settime,
         -1,
         EPERM,
         [](qvtesthost::PluginHost& k, qverr_StatusRecord* s) { k.snapTime(5, s); },
         {{LOG_ERR, "clock_settime() call failed: errno: 1, \"Operation not permitted\""}}},
    };
}

// Sets one hook's failure and leaves the others as they are, so a loop over cases has to reset the
// fake first.
void makeFail(Hook hook, int result, int error) {
    const fakeclock::Failure failure{result, error};
    switch (hook) {
    case Hook::adjtimex:
        fakeclock::state().adjtimexFailure = failure;
        break;
    case Hook::gettime:
        fakeclock::state().gettimeFailure = failure;
        break;
    case Hook::settime:
        fakeclock::state().settimeFailure = failure;
        break;
    }
}

TEST_F(SysclockTest, FailingCallsAreLoggedAndRaiseMinusOne) {
    for (const FailureCase& c : failureCases()) {
        SCOPED_TRACE(c.operation);
        // Without this, the clock_gettime failure of "snapTime reading" would still stand in
        // "snapTime setting" and end it before clock_settime is reached.
        fakeclock::reset();
        makeFail(c.hook, c.result, c.error);
        correctionOut = untouched;
        timeOut = untouched;
        HostStatus status;
        c.call(*keeper, &status);
        EXPECT_EQ(status.code, -1);
        EXPECT_EQ(status.jsonBuffer, nullptr); // codes only
        EXPECT_TRUE(status.reallocCalls.empty());
        EXPECT_EQ(logs(), c.lines);
        EXPECT_EQ(timeOut, untouched);
        EXPECT_EQ(crossOut.time, untouched);
        EXPECT_EQ(crossOut.method, untouched);
        EXPECT_EQ(keeper->isSeeded(), 0);
        // Holds for the initialize case as well: its configuration step finds no file and keeps
        // the built-in maximum.
        EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), 500000);
    }
}

TEST_F(SysclockTest, FailedReadWritesTheZeroRecordsCorrection) {
    fakeclock::state().adjtimexFailure = {-1, EINVAL};
    HostStatus status;
    int32_t correction = untouched;
    keeper->getCorrectionPerSecond(&correction, &status);
    EXPECT_EQ(status.code, -1);
    // The rate computed from an all-zero record: tick 0 is 10000 below the nominal 10000, and one
    // tick unit is worth 100000 ns per second, so -10000 * 100000 = -1000000000.
    EXPECT_EQ(correction, -1000000000);
}

TEST_F(SysclockTest, FailedStepReadNeverSetsTheClock) {
    fakeclock::state().gettimeFailure = {-1, EINVAL};
    HostStatus status;
    keeper->snapTime(1000000000, &status);
    EXPECT_EQ(status.code, -1);
    EXPECT_TRUE(fakeclock::state().settimeCalls.empty());
}

TEST_F(SysclockTest, AdjtimexClockStatesAreSuccess) {
    // adjtimex returns the clock state when it succeeds, so only -1 is a failure here, in contrast
    // to clock_gettime.
    fakeclock::state().adjtimexFailure = {5, 0}; // TIME_ERROR: clock not synchronised
    HostStatus status;
    keeper->initialize(&status);
    keeper->setCorrectionPerSecond(250000, &status);
    int32_t correction = 0;
    keeper->getCorrectionPerSecond(&correction, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(correction, 250000);
    EXPECT_EQ(logs(), (std::vector<LogLine>{{LOG_INFO, notFoundLine(500000)}}));
}

TEST_F(SysclockTest, StatusHoldingAnErrorKeepsCodeAndText) {
    const std::string daemonDocument = "{\"daemon\":\"earlier failure\"}";
    for (const FailureCase& c : failureCases()) {
        SCOPED_TRACE(c.operation);
        fakeclock::reset();
        makeFail(c.hook, c.result, c.error);
        HostStatus status;
        status.code = -7;
        ASSERT_TRUE(status.setDocument(daemonDocument));
        // Taken after setDocument, which may itself reallocate, so that only the keeper's own
        // calls could make a difference.
        const std::vector<uint32_t> reallocs = status.reallocCalls;
        // Comparing the pointer also catches a buffer that was replaced by another with the same
        // text.
        char* const buffer = status.jsonBuffer;
        c.call(*keeper, &status);
        EXPECT_EQ(status.code, -7);
        EXPECT_EQ(status.document(), daemonDocument);
        EXPECT_EQ(status.jsonBuffer, buffer);
        EXPECT_EQ(status.reallocCalls, reallocs);
        // Every failure is still logged.
        EXPECT_EQ(logs(), c.lines);
    }
    HostStatus status;
    status.code = -7;
    // An argument one above the maximum of 500000 is refused without any clock failure; that error
    // must not displace -7 either.
    keeper->setCorrectionPerSecond(500001, &status);
    EXPECT_EQ(status.code, -7);
}

// A positive code is a warning and gives way to the error. Its document describes the warning, so
// it is emptied to "{}" in the host's buffer instead of staying beside the new code.
TEST_F(SysclockTest, FailureReplacesAWarningAndResetsItsDocument) {
    fakeclock::state().settimeFailure = {-1, EPERM};
    HostStatus status;
    status.code = 5;
    ASSERT_TRUE(status.setDocument("{\"warning\":1}"));
    keeper->snapTime(5, &status);
    EXPECT_EQ(status.code, -1);
    EXPECT_EQ(status.document(), "{}");
    EXPECT_TRUE(status.layoutIsValid());
    EXPECT_TRUE(status.bufferIsOurs());
    // Drops the line that the failed clock_settime logged.
    logs();
    HostStatus rejected;
    rejected.code = 3;
    // One below the minimum of -500000. With no document present, the code is replaced and no
    // buffer is allocated.
    keeper->setCorrectionPerSecond(-500001, &rejected);
    EXPECT_EQ(rejected.code, -52005);
    EXPECT_EQ(rejected.jsonBuffer, nullptr);
}

// Success writes neither code nor document, so 4 outlasts three calls. None of them needs a prior
// initialize.
TEST_F(SysclockTest, SuccessLeavesAWarningAlone) {
    HostStatus status;
    status.code = 4;
    keeper->snapTime(5, &status);
    int64_t time = 0;
    keeper->getTime(&time, &status);
    keeper->setCorrectionPerSecond(1, &status);
    EXPECT_EQ(status.code, 4);
    EXPECT_TRUE(status.reallocCalls.empty());
}

} // namespace
} // namespace sysclocktest
