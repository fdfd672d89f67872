// What check makes of a keeper's recorded clock calls: whether a correction reached the kernel as
// the tick and frequency for it, whether a step set its clock where it was asked, and whether the
// keeper's time ran in step with CLOCK_MONOTONIC_RAW.
#include <gtest/gtest.h>

#include <sys/timex.h>

#include <string>
#include <vector>

#include "check_steering.h"

namespace {

using qvtk::RecordedCall;

constexpr int64_t phc = -29; // the dynamic clock id of descriptor 3

// Puts in only the arguments that modes selects: 0x4002 is ADJ_TICK with ADJ_FREQUENCY and carries
// both, while 0x2 carries freq alone, so the 0 given as tick in those cases is dropped and never
// reaches the judge.
RecordedCall adjtimex(int64_t modes, int64_t tick, int64_t freq) {
    RecordedCall call{"adjtimex", {{"modes", modes}}};
    if (modes & ADJ_TICK) {
        call.arguments.emplace_back("tick", tick);
    }
    if (modes & ADJ_FREQUENCY) {
        call.arguments.emplace_back("freq", freq);
    }
    return call;
}

// Unlike adjtimex above, freq goes in whatever modes says, so the cases pass modes with the
// frequency bit, 0x2.
RecordedCall clockAdjtime(int64_t clock, int64_t modes, int64_t freq) {
    return {"clock_adjtime", {{"clock", clock}, {"modes", modes}, {"freq", freq}}};
}

// A call that adds a time to the clock inside the kernel. The field is called time.tv_usec in
// either unit: with ADJ_NANO in modes (0x2100) the fraction counts nanoseconds, without it
// (0x0100) microseconds.
RecordedCall setOffset(const char* name, int64_t modes, int64_t seconds, int64_t fraction) {
    RecordedCall call{name, {}};
    // adjtimex has no clock argument, as it acts on the system clock alone. The name is wrapped in
    // a string because == on two char pointers would compare addresses.
    if (std::string(name) == "clock_adjtime") {
        call.arguments.emplace_back("clock", phc);
    }
    call.arguments.insert(call.arguments.end(),
                          {{"modes", modes}, {"time.tv_sec", seconds}, {"time.tv_usec", fraction}});
    return call;
}

// The fields are recorded as given, without carrying nanoseconds into seconds, so a case can hold
// a negative tv_nsec.
RecordedCall clockSettime(int64_t clock, int64_t seconds, int64_t nanoseconds) {
    return {"clock_settime", {{"clock", clock}, {"tv_sec", seconds}, {"tv_nsec", nanoseconds}}};
}

// Each case: one correction and the calls it made, on the nominal tick and a zero frequency.
TEST(QvtkSteering, ACorrectionMustReachItsClockWithinOneKernelUnit) {
    struct Case {
        const char* what;
        // freq counts 65536 to the ppm, so 1 ppb is 65.536 units, and one tick above the nominal
        // 10000 is 100000 ppb. 250000 is thus two ticks and 50000 ppb: tick 10002 and freq 50000 *
        // 65.536 = 3276800.
        int32_t ppb;
        // All the calls of one correction are judged together: a good write to one clock does not
        // make up for a bad one to another.
        std::vector<RecordedCall> calls;
        bool passed;
        const char* detail; // a part of the detail
    };
    // 12345 ppb is freq 809041.92, so 809041 and 809042 are within one unit, and 809043, 1.08
    // away, is not. For a PTP clock the kernel makes whole ppb of freq as (freq + 1) * 125 / 8192,
    // rounded down: 9830464 still reads as 150000, though it is 64 units above 150000 * 65.536 =
    // 9830400, while 9830500 reads as 150001.
    const Case cases[] = {
        {"the system keeper's split",
         250000,
         {adjtimex(0x4002, 10002, 3276800)},
         true,
         "tick 10002, freq 3276800"},
        {"a negative split", -250000, {adjtimex(0x4002, 9998, -3276800)}, true, "-250000.0 ppb"},
        {"whole ticks", 500000, {adjtimex(0x4002, 10005, 0)}, true, "500000.0 ppb"},
        {"a frequency alone, truncated", 12345, {adjtimex(0x2, 0, 809041)}, true, "the system clock"},
        {"a frequency alone, rounded up", 12345, {adjtimex(0x2, 0, 809042)}, true, "the system clock"},
        {"more than one unit too high",
         12345,
         {adjtimex(0x2, 0, 809043)},
         false,
         "not 12345, which is freq 809041.9"},
        {"freq 0 whatever is asked", 500000, {adjtimex(0x2, 0, 0)}, false, "0.0 ppb, not 500000"},
        {"a frequency beyond what the kernel holds",
         600000,
         {adjtimex(0x2, 0, 39321600)},
         false,
         "beyond the ±32768000 the kernel holds"},
        {"a tick the kernel refuses", 200000000, {adjtimex(0x4002, 12000, 0)}, false, "refuses (EINVAL)"},
        {"a split of the wrong sign", 250000, {adjtimex(0x4002, 9998, -3276800)}, false, "not 250000"},
        {"through clock_adjtime on CLOCK_REALTIME",
         100000,
         {clockAdjtime(CLOCK_REALTIME, 0x2, 6553600)},
         true,
         "the system clock"},
        {"a PTP clock at N times 65.536",
         150000,
         {clockAdjtime(phc, 0x2, 9830400)},
         true,
         "the PTP clock on descriptor 3"},
        {"a PTP clock at what the kernel reads as N ppb",
         150000,
         {clockAdjtime(phc, 0x2, 9830464)},
         true,
         "the PTP clock on descriptor 3"},
        {"a PTP clock at N + 1 ppb", 150000, {clockAdjtime(phc, 0x2, 9830500)}, false, "not 150000"},
        {"a PTP clock at 0",
         150000,
         {clockAdjtime(phc, 0x2, 0)},
         false,
         "the PTP clock on descriptor 3 at freq 0"},
        {"no call", 100000, {}, false, "made no clock call"},
        {"a call that writes no frequency",
         100000,
         {{"ioctl", {{"fd", 3}, {"request", 0x40043d01}}}},
         false,
         "wrote no clock's frequency"},
        {"the one-shot adjtime form",
         100000,
         {adjtimex(ADJ_OFFSET_SINGLESHOT | ADJ_FREQUENCY, 0, 6553600)},
         false,
         "wrote no clock's frequency"},
        {"a clock no correction steers",
         100000,
         {clockAdjtime(CLOCK_MONOTONIC, 0x2, 6553600)},
         false,
         "clock 1, which no correction steers"},
        {"one good clock and one bad",
         100000,
         {adjtimex(0x2, 0, 6553600), clockAdjtime(phc, 0x2, 0)},
         false,
         "descriptor 3 at freq 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, since the judge keeps the tick and frequency written here; a tick of
        // 10005 left by one case would add 500000 ppb to the next that writes freq alone.
        qvtk::SystemClockWrites system;
        const qvtk::Judgement judgement = qvtk::judgeCorrection(c.ppb, c.calls, &system);
        EXPECT_EQ(judgement.passed, c.passed) << judgement.detail;
        EXPECT_NE(judgement.detail.find(c.detail), std::string::npos) << judgement.detail;
    }
}

// A keeper that writes the tick or the frequency alone runs on what its earlier writes left.
TEST(QvtkSteering, WhatOneCorrectionLeavesCountsForTheNext) {
    // Shared by the calls below on purpose, so their order matters: each verdict depends on the
    // writes before it.
    qvtk::SystemClockWrites system;
    EXPECT_TRUE(qvtk::judgeCorrection(500000, {adjtimex(0x4002, 10005, 0)}, &system).passed);
    // Tick 10005 is still in force from the correction before, so this freq, right on the nominal
    // tick, makes 500000 + 12345 = 512345 ppb.
    const qvtk::Judgement frequencyOnTheOldTick =
        qvtk::judgeCorrection(12345, {adjtimex(0x2, 0, 809041)}, &system);
    EXPECT_FALSE(frequencyOnTheOldTick.passed);
    EXPECT_NE(frequencyOnTheOldTick.detail.find("tick 10005, freq 809041"), std::string::npos)
        << frequencyOnTheOldTick.detail;

    // Back to the nominal tick and frequency 0, now to leave a frequency behind instead of a tick.
    system = {};
    EXPECT_TRUE(qvtk::judgeCorrection(12345, {adjtimex(0x2, 0, 809041)}, &system).passed);
    // Tick 10001 adds 100000 ppb to the 12345 left in freq. The sum is wrong for 100000, and right
    // for the 112345 asked next with the same call.
    EXPECT_FALSE(qvtk::judgeCorrection(100000, {adjtimex(0x4000, 10001, 0)}, &system).passed);
    EXPECT_TRUE(qvtk::judgeCorrection(112345, {adjtimex(0x4000, 10001, 0)}, &system).passed);
    // Two calls make one correction: after the first the clock is still at 12345 ppb, and only
    // both together give 100000, so the verdict has to come from where the last call leaves it.
    EXPECT_TRUE(
        qvtk::judgeCorrection(100000, {adjtimex(0x4000, 10000, 0), adjtimex(0x2, 0, 6553600)}, &system)
            .passed);
}

// Each case: one step of +1.5 s or -1.5 s, the calls it made, the reads of the clock through the
// watching hook (the system clock read at 1000 s) and right after the step, taking 20 µs.
TEST(QvtkSteering, AStepMustSetItsClockToItsTimePlusTheOffset) {
    const int64_t s = 1000000000;
    // The last field places the read among the recorded calls: 0 is before the first, 1 after the
    // first, which in these cases is the set itself.
    const qvtk::ClockRead readBefore{CLOCK_REALTIME, 1000 * s, 0};
    const qvtk::ClockRead readAfterTheSet{CLOCK_REALTIME, 1000 * s, 1};
    const qvtk::ClockRead readOfAnother{phc, 1000 * s, 0};
    // 15 µs past the time read before, within the 20 µs the step takes. A set to 1001.5 s judged
    // from here lands 1001.5 s - (1000.000015 s + 1.5 s) = -15000 ns.
    const qvtk::ClockRead afterTheStep{CLOCK_REALTIME, 1000 * s + 15000, SIZE_MAX};
    struct Case {
        const char* what;
        int64_t offset;
        std::vector<RecordedCall> calls;
        std::vector<qvtk::ClockRead> reads;
        // Used as the base when reads holds no read of the same clock from before the set.
        std::vector<qvtk::ClockRead> after;
        bool passed;
        const char* detail;
    };
    // The landing is the time set minus the time read plus the offset: 998.5 s set where 1001.5 s
    // was due gives -3000000000 ns. The kernel takes only a fraction that is not negative, so -1.5
    // s must be written as -2 s and +0.5 s; -1 s and -0.5 s add up to the same but are refused. In
    // the case of the read after the set, -45000 ns shows which base was used: that read would
    // have given -30000.
    const Case cases[] = {
        {"read and set",
         3 * s / 2,
         {clockSettime(CLOCK_REALTIME, 1001, s / 2)},
         {readBefore},
         {},
         true,
         "lands 0 ns from the time read on the system clock in the step"},
        {"read and set back",
         -3 * s / 2,
         {clockSettime(CLOCK_REALTIME, 998, s / 2)},
         {readBefore},
         {},
         true,
         "lands 0 ns"},
        {"set 10 µs late",
         3 * s / 2,
         {clockSettime(CLOCK_REALTIME, 1001, s / 2 + 10000)},
         {readBefore},
         {},
         true,
         "lands 10000 ns"},
        {"the offset ignored",
         3 * s / 2,
         {clockSettime(CLOCK_REALTIME, 1000, 0)},
         {readBefore},
         {},
         false,
         "lands -1500000000 ns"},
        {"the offset negated",
         3 * s / 2,
         {clockSettime(CLOCK_REALTIME, 998, s / 2)},
         {readBefore},
         {},
         false,
         "lands -3000000000 ns"},
        {"set before it was read",
         3 * s / 2,
         {clockSettime(CLOCK_REALTIME, 1001, s / 2)},
         {},
         {},
         true,
         "not judged"},
        {"a nanosecond field the kernel refuses",
         -3 * s / 2,
         {clockSettime(CLOCK_REALTIME, 999, -s / 2)},
         {readBefore},
         {},
         false,
         "tv_nsec -500000000, which the kernel refuses"},
        {"judged by a read after the step",
         3 * s / 2,
         {clockSettime(CLOCK_REALTIME, 1001, s / 2)},
         {readOfAnother},
         {afterTheStep},
         true,
         "lands -15000 ns from the time read on the system clock right after the step"},
        {"a read after the set is no base",
         3 * s / 2,
         {clockSettime(CLOCK_REALTIME, 1001, s / 2 - 30000)},
         {readAfterTheSet},
         {afterTheStep},
         false,
         "lands -45000 ns"},
        {"the offset inside the kernel, in ns",
         3 * s / 2,
         {setOffset("clock_adjtime", 0x2100, 1, s / 2)},
         {},
         {},
         true,
         "an offset of 1500000000 ns"},
        {"back inside the kernel",
         -3 * s / 2,
         {setOffset("adjtimex", 0x2100, -2, s / 2)},
         {},
         {},
         true,
         "an offset of -1500000000 ns"},
        {"inside the kernel, in µs",
         3 * s / 2,
         {setOffset("adjtimex", 0x0100, 1, 500000)},
         {},
         {},
         true,
         "an offset of 1500000000 ns"},
        {"ns taken as µs",
         3 * s / 2,
         {setOffset("adjtimex", 0x0100, 1, 500)},
         {},
         {},
         false,
         "not 1500000000"},
        {"a negative fraction",
         -3 * s / 2,
         {setOffset("adjtimex", 0x2100, -1, -s / 2)},
         {},
         {},
         false,
         "which the kernel refuses"},
        {"a clock no step sets",
         3 * s / 2,
         {clockSettime(CLOCK_MONOTONIC, 1001, s / 2)},
         {},
         {},
         false,
         "clock 1, which no step sets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts false, so the check below shows that judgeStep set it; it must be true even for a
        // refused call or a clock no step sets.
        bool stepped = false;
        const qvtk::Judgement judgement =
            qvtk::judgeStep(c.offset, c.calls, c.reads, c.after, 20000, &stepped);
        EXPECT_TRUE(stepped);
        EXPECT_EQ(judgement.passed, c.passed) << judgement.detail;
        EXPECT_NE(judgement.detail.find(c.detail), std::string::npos) << judgement.detail;
    }
}

TEST(QvtkSteering, AStepWithoutAClockSettingCallIsLeftToTheKeepersOwnTime) {
    // Starts true, so that only a write by judgeStep can make it false.
    bool stepped = true;
    const std::vector<RecordedCall> none;
    EXPECT_FALSE(qvtk::judgeStep(1500000000, none, {}, {}, 20000, &stepped).passed);
    EXPECT_FALSE(stepped);
    const std::vector<RecordedCall> frequencyOnly{adjtimex(0x2, 0, 0)};
    // Only stepped matters here: a call that writes the frequency moves no clock to a new time.
    qvtk::judgeStep(1500000000, frequencyOnly, {}, {}, 20000, &stepped);
    EXPECT_FALSE(stepped);
    // The PTP clock is set twice, and the frequency write between sets nothing. The last call has
    // no clock argument and stands for CLOCK_REALTIME.
    const std::vector<RecordedCall> both{clockSettime(phc, 5, 0), adjtimex(0x2, 0, 0),
                                         clockSettime(phc, 6, 0), setOffset("adjtimex", 0x2100, 1, 0)};
    // Each clock is listed once, in the order of its first set.
    EXPECT_EQ(qvtk::clocksSet(both), (std::vector<clockid_t>{phc, CLOCK_REALTIME}));
}

TEST(QvtkSteering, TheKeepersTimeMustAdvanceInStepWithTheRawClock) {
    // Raw reads around each of the keeper's: the raw clock advanced 100 ms to 100.02 ms.
    const qvtk::BracketedRead first{5000000000, 10, 20};
    struct Case {
        const char* what;
        int64_t second;
        // The step made between the two reads, taken off the keeper's advance before it is
        // compared: 6600010000 - 5000000000 - 1500000000 leaves 100010000 ns, in step.
        int64_t jump;
        bool passed;
    };
    // The 1 % and 2 % cases hold the tolerance between them. The garbage case has a difference
    // that does not fit in int64_t, so the judge must not simply subtract in that type.
    const Case cases[] = {
        {"in step", 5100010000, 0, true},
        {"1 % fast", 5101000000, 0, true},
        {"2 % fast", 5102000000, 0, false},
        {"standing still", 5000000000, 0, false},
        {"counting microseconds", 5000100000, 0, false},
        {"stepped by the jump", 6600010000, 1500000000, true},
        {"not stepped", 5100010000, 1500000000, false},
        {"garbage", INT64_MIN, 1500000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qvtk::Judgement judgement = qvtk::judgeAdvance(first, {c.second, 100000010, 100000030}, c.jump);
        EXPECT_EQ(judgement.passed, c.passed) << judgement.detail;
        // Expected of failures too: the raw range does not depend on what the keeper answered.
        EXPECT_NE(judgement.detail.find("CLOCK_MONOTONIC_RAW advanced 99999990 to 100000020 ns"),
                  std::string::npos)
            << judgement.detail;
    }
}

} // namespace
