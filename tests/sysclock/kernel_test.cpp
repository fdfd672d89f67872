// The one test against the real kernel: reading the rate with the default adjtimex hook. modes 0
// only reads, and needs no CAP_SYS_TIME (which the host dropped).
#include "sysclock_fixture.h"

#include <cstdint>
#include <cstring>
#include <sys/timex.h>

namespace sysclocktest {
namespace {

// What the keeper answers for the kernel state `kernel` when the fake kernel serves it (the
// mapping itself is checked against literal values in rate_test). Leaves the fake hook installed.
int32_t correctionFor(qvtesthost::PluginHost& keeper, const timex& kernel) {
    fakeclock::state().kernelTick = kernel.tick;
    fakeclock::state().kernelFreq = kernel.freq;
    keeper.setAdjtimexFunc(&fakeclock::adjtimex);
    HostStatus status;
    int32_t correction = 0;
    keeper.getCorrectionPerSecond(&correction, &status);
    EXPECT_EQ(status.code, 0);
    return correction;
}

timex readKernel() {
    timex kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    EXPECT_NE(::adjtimex(&kernel), -1) << std::strerror(errno);
    return kernel;
}

struct RestoreCase {
    const char* name;
    qvkrmtk_AdjtimexFn hook;
};

TEST_F(SysclockTest, ReadsTheKernelsRateThroughTheDefaultHook) {
    const RestoreCase cases[] = {{"the C library's adjtimex", &::adjtimex},
                                 {"null restores the default", nullptr}};
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakeclock::reset();
        fakeclock::install(*keeper);
        keeper->setAdjtimexFunc(c.hook);
        const timex before = readKernel();
        HostStatus status;
        int32_t correction = 0;
        keeper->getCorrectionPerSecond(&correction, &status);
        const timex after = readKernel();
        EXPECT_EQ(status.code, 0);
        EXPECT_TRUE(logs().empty());
        EXPECT_TRUE(fakeclock::state().adjtimexCalls.empty());
        // Another program may adjust the rate in between; the value must be one of the two.
        const int32_t first = correctionFor(*keeper, before);
        const int32_t second = correctionFor(*keeper, after);
        EXPECT_TRUE(correction == first || correction == second)
            << correction << " vs " << first << " / " << second << " (tick " << before.tick << ", freq "
            << before.freq << ")";
    }
}

TEST_F(SysclockTest, ReadsTheRealClockThroughTheDefaultHook) {
    keeper->setClockGettimeFunc(nullptr);
    timespec before{};
    timespec after{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
    HostStatus status;
    int64_t time = 0;
    keeper->getTime(&time, &status);
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);
    EXPECT_EQ(status.code, 0);
    EXPECT_GE(time, static_cast<int64_t>(before.tv_sec) * 1000000000 + before.tv_nsec);
    EXPECT_LE(time, static_cast<int64_t>(after.tv_sec) * 1000000000 + after.tv_nsec);
}

// A fresh instance that no hook setter has touched: its table starts with the C library's calls.
TEST(SysclockDefaults, TableStartsWithTheCLibraryCalls) {
    std::unique_ptr<qvtesthost::PluginHost> untouched = qvtesthost::session().freshPlugin();
    const timex before = readKernel();
    timespec earliest{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &earliest), 0);
    HostStatus status;
    int64_t time = 0;
    untouched->getTime(&time, &status);
    int32_t correction = 0;
    untouched->getCorrectionPerSecond(&correction, &status);
    timespec latest{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &latest), 0);
    const timex after = readKernel();
    EXPECT_EQ(status.code, 0);
    EXPECT_GE(time, static_cast<int64_t>(earliest.tv_sec) * 1000000000 + earliest.tv_nsec);
    EXPECT_LE(time, static_cast<int64_t>(latest.tv_sec) * 1000000000 + latest.tv_nsec);
    EXPECT_TRUE(correction == correctionFor(*untouched, before) ||
                correction == correctionFor(*untouched, after))
        << correction;
    qvtesthost::session().syslog().take();
}

} // namespace
} // namespace sysclocktest
