/*
 * Judges recorded clock calls by the kernel's own arithmetic: whether frequency writes amount to a
 * requested ppb, whether a step puts a clock at the time read plus the offset, and whether time
 * advances in line with CLOCK_MONOTONIC_RAW. classify() reduces each call to its target clock and
 * modes, and the judging functions apply the rules for that target. The system clock's tick and
 * frequency carry over between corrections through the SystemClockWrites passed in, so corrections
 * have to be judged in the order they were made.
 */
#include "check_steering.h"

#include <math.h>
#include <stdio.h>
#include <sys/timex.h>

#include <algorithm>

#include "qvtime/interface_time.h"

namespace qvtk {

namespace {

// 1 ppm is 65536 units and also 1000 ppb, hence 65.536 units per ppb: 100 ppb is 6553.6 units,
// which no integer frequency hits exactly.
constexpr double unitsPerPpb = 65.536; // the kernel's frequency unit: ppm scaled by 2^16
constexpr int64_t nominalTick = 10000; // µs
constexpr int64_t ppbPerTick = 100000; // one µs more per tick of 10 ms
// What adjtimex takes: a tick within ±10 % of nominal (EINVAL beyond), a frequency within
// ±500 ppm (clamped to it).
constexpr int64_t minTick = 9000;
constexpr int64_t maxTick = 11000;
constexpr int64_t maxFreq = 500 * 65536;
// The adjtime() form of adjtimex, which takes only a one-shot offset.
constexpr int64_t adjAdjtime = 0x8000;
using qvtime::nsPerSecond;
// How far a time set may stray from the time read plus the offset beyond the step's duration:
// a keeper that carries the time in microseconds loses up to one.
constexpr int64_t landingSlackNs = 1000;

enum class Target { system, phc, other };

// What a recorded call acts on. For a clock_settime, modes is 0, so tests of mode bits pass it by
// and callers look for it by name.
struct ClockCall {
    bool clockCall; // adjtimex, clock_adjtime or clock_settime
    Target target;
    clockid_t clock;
    int64_t modes;
};

// The argument of that name, 0 when the call has none (the hooks record only the fields the
// modes select).
int64_t argument(const RecordedCall& call, const char* name) {
    for (const auto& [argument, value] : call.arguments) {
        if (argument == name) {
            return value;
        }
    }
    return 0;
}

// A dynamic clock id (FD_TO_CLOCKID): the descriptor inverted, shifted, tagged CLOCKFD (3).
bool isDynamicClock(clockid_t clock) {
    // Descriptor 5 gives ~5 = -6, shifted to -48 and tagged to -45, whose low three bits are 3.
    // The sign test is needed because ordinary ids such as CLOCK_TAI (11) have the same low bits.
    return clock < 0 && (clock & 7) == 3;
}

ClockCall classify(const RecordedCall& call) {
    // The clock starts as CLOCK_REALTIME because adjtimex names no clock and acts on that one.
    ClockCall c{false, Target::other, CLOCK_REALTIME, argument(call, "modes")};
    if (call.name == "adjtimex") {
        c.clockCall = true;
        c.target = Target::system;
        return c;
    }
    if (call.name != "clock_adjtime" && call.name != "clock_settime") {
        return c;
    }
    c.clockCall = true;
    c.clock = clockid_t(argument(call, "clock"));
    c.target = c.clock == CLOCK_REALTIME ? Target::system
               : isDynamicClock(c.clock) ? Target::phc
                                         : Target::other;
    return c;
}

std::string clockName(clockid_t clock) {
    if (clock == CLOCK_REALTIME) {
        return "the system clock";
    }
    if (isDynamicClock(clock)) {
        return "the PTP clock on descriptor " + std::to_string((~clock) >> 3);
    }
    return "clock " + std::to_string(clock);
}

std::string decimal(double value) {
    char text[48];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The PTP core's scaled_ppm_to_ppb: the ppb a PTP clock's driver is asked for.
int64_t kernelPpb(int64_t freq) {
    // The bound also keeps the multiplication below from overflowing. INT64_MIN equals no 32-bit
    // ppb, so the comparison in judgePhc fails for such a value.
    if (freq > maxFreq * 1000 || freq < -maxFreq * 1000) {
        return INT64_MIN; // far beyond what a PTP clock takes: the first rule alone judges it
    }
    const int64_t scaled = (1 + freq) * 125;
    // Rounds towards minus infinity, as the kernel's right shift by 13 does, where plain division
    // would round towards zero. Frequency 65536 gives 8192125 / 8192, so 1000; -65536 gives
    // -8191875 / 8192, about -999.98, so -1000.
    return scaled >= 0 ? scaled / 8192 : -((-scaled + 8191) / 8192);
}

// Where the system clock's writes leave it, against ppb.
Judgement judgeSystem(int32_t ppb, const SystemClockWrites& system) {
    // The tick contributes whole steps of 100000 ppb and the frequency has to supply the rest. For
    // 150000 ppb on tick 10001, 50000 ppb remain, which is frequency 3276800.
    const double expected = double(int64_t(ppb) - (system.tick - nominalTick) * ppbPerTick) * unitsPerPpb;
    const double achieved =
        double((system.tick - nominalTick) * ppbPerTick) + double(system.freq) / unitsPerPpb;
    const std::string state = "tick " + std::to_string(system.tick) + ", freq " +
                              std::to_string(system.freq) + ": " + decimal(achieved) + " ppb";
    // One unit is about 0.015 ppb, enough to accept a fractional target rounded either up or down.
    if (fabs(double(system.freq) - expected) <= 1.0) {
        return {true, "the system clock (" + state + ")"};
    }
    return {false, "the system clock at " + state + ", not " + std::to_string(ppb) + ", which is freq " +
                       decimal(expected) + " on that tick" +
                       (fabs(expected) > double(maxFreq) ? ", beyond the ±32768000 the kernel holds" : "")};
}

Judgement judgePhc(int32_t ppb, clockid_t clock, int64_t freq) {
    const double expected = double(ppb) * unitsPerPpb;
    const std::string state =
        "freq " + std::to_string(freq) + ": " + decimal(double(freq) / unitsPerPpb) + " ppb";
    // The second test accepts a frequency that misses the exact value but reaches the driver as
    // the same whole ppb. For 100 ppb, frequency 6600 is 46 units off, yet 6601 * 125 / 8192 still
    // comes to 100.
    if (fabs(double(freq) - expected) <= 1.0 || kernelPpb(freq) == ppb) {
        return {true, clockName(clock) + " (" + state + ")"};
    }
    return {false, clockName(clock) + " at " + state + ", not " + std::to_string(ppb) + ", which is freq " +
                       decimal(expected)};
}

void add(std::string* text, const std::string& more) {
    *text += (text->empty() ? "" : "; ") + more;
}

// The time a clock_settime call sets, false when it is beyond 64 bits of nanoseconds.
bool timeSet(const RecordedCall& call, int64_t* time) {
    return qvtime::countOf(argument(call, "tv_sec"), argument(call, "tv_nsec"), time);
}

// a - b - c, false when it is beyond 64 bits.
bool landing(int64_t a, int64_t b, int64_t c, int64_t* result) {
    int64_t partial = 0;
    return !__builtin_sub_overflow(a, b, &partial) && !__builtin_sub_overflow(partial, c, result);
}

// A clock_settime of a step against the clock's time as read in it, or else right after it.
Judgement judgeSet(int64_t offset, const RecordedCall& call, size_t index, clockid_t clock,
                   const std::vector<ClockRead>& reads, const std::vector<ClockRead>& after,
                   int64_t durationNs) {
    const int64_t nanoseconds = argument(call, "tv_nsec");
    if (nanoseconds < 0 || nanoseconds >= nsPerSecond) {
        return {false, "tv_nsec " + std::to_string(nanoseconds) + ", which the kernel refuses (EINVAL)"};
    }
    int64_t time = 0;
    if (!timeSet(call, &time)) {
        return {false, "a time beyond 64 bits of nanoseconds"};
    }
    const ClockRead* base = nullptr;
    // Keeps the last matching read made before this call, which relies on reads being in the order
    // they were made. For the call at index 1, a read with callsBefore 1 qualifies and one with 2
    // came too late.
    for (const ClockRead& read : reads) {
        if (read.clock == clock && read.callsBefore <= index) {
            base = &read;
        }
    }
    bool readAfter = false;
    if (!base) {
        auto found =
            std::find_if(after.begin(), after.end(), [&](const ClockRead& r) { return r.clock == clock; });
        base = found == after.end() ? nullptr : &*found;
        readAfter = base != nullptr;
    }
    // Without any time to compare with, the call passes, and the detail says that its landing was
    // not judged.
    if (!base) {
        return {true,
                "where it landed not judged: " + clockName(clock) +
                    " was neither read through the clock_gettime hook in the step nor readable after it"};
    }
    int64_t error = 0;
    // The error is the time set, minus the offset, minus the time read: a read of 1000000, an
    // offset of 500000 and a set to 1500300 leave 300 ns.
    if (!landing(time, offset, base->time, &error)) {
        return {false, "a time beyond 64 bits of nanoseconds from the one read on " + clockName(clock)};
    }
    // The time read ages while the step runs: by up to its duration, and a little more on a clock
    // that runs fast against CLOCK_MONOTONIC_RAW.
    const int64_t aging = durationNs + durationNs / 100 + landingSlackNs;
    // A read in the step precedes the set, so the time set may run ahead of it by the aging; a
    // read after the step is the later one, so the window is mirrored. A step of 2000000 ns allows
    // -1000 to 2021000 in the first case and -2021000 to 1000 in the second. The offset is
    // subtracted in both, so a read after the step counts as one of a clock the step did not move.
    const int64_t low = readAfter ? -aging : -landingSlackNs;
    const int64_t high = readAfter ? landingSlackNs : aging;
    const std::string text = "lands " + std::to_string(error) + " ns from the time read on " +
                             clockName(clock) + (readAfter ? " right after the step" : " in the step") +
                             ", plus the offset";
    if (error < low || error > high) {
        return {false, text + ", expected " + std::to_string(low) + " to " + std::to_string(high)};
    }
    return {true, text};
}

// An offset applied inside the kernel (ADJ_SETOFFSET): seconds and a fraction in [0, 1 s), in
// nanoseconds with ADJ_NANO, else microseconds.
Judgement judgeSetOffset(int64_t offset, const RecordedCall& call, int64_t modes) {
    const int64_t unit = (modes & ADJ_NANO) ? 1 : 1000;
    // With ADJ_NANO this field holds nanoseconds despite its name. The fraction is never negative,
    // so -300 ns has to arrive as -1 s and 999999700 ns.
    const int64_t fraction = argument(call, "time.tv_usec");
    if (fraction < 0 || fraction >= nsPerSecond / unit) {
        return {false, "time.tv_usec " + std::to_string(fraction) + ", which the kernel refuses (EINVAL)"};
    }
    int64_t applied = 0;
    if (!qvtime::countOf(argument(call, "time.tv_sec"), fraction * unit, &applied)) {
        return {false, "an offset beyond 64 bits of nanoseconds"};
    }
    int64_t error = 0;
    // The error must stay below one unit. In microseconds an offset of 1500 ns may be applied as
    // 1000 or 2000; in nanoseconds it has to match exactly.
    if (__builtin_sub_overflow(applied, offset, &error) || error <= -unit || error >= unit) {
        return {false, "an offset of " + std::to_string(applied) + " ns, not " + std::to_string(offset)};
    }
    return {true, "an offset of " + std::to_string(applied) + " ns"};
}

} // namespace

// Replays the frequency writes in order and judges the state they end in. *system is updated even
// when the verdict is a failure, since the next correction builds on what was written.
Judgement judgeCorrection(int32_t ppb, const std::vector<RecordedCall>& calls, SystemClockWrites* system) {
    if (calls.empty()) {
        return {false, "made no clock call"};
    }
    bool systemWritten = false;
    std::vector<std::pair<clockid_t, int64_t>> phcs; // each PTP clock written, with its last frequency
    std::string problems;
    for (const RecordedCall& call : calls) {
        const ClockCall c = classify(call);
        // Calls that read, set the time or start a one-shot adjustment leave the frequency alone
        // and do not count as a correction.
        if (!c.clockCall || (c.modes & adjAdjtime) || !(c.modes & (ADJ_FREQUENCY | ADJ_TICK))) {
            continue;
        }
        if (c.target == Target::system) {
            // A call that leaves the tick out keeps the one from earlier writes. A refused tick
            // discards the whole call, its frequency included, as EINVAL does in the kernel.
            const int64_t tick = (c.modes & ADJ_TICK) ? argument(call, "tick") : system->tick;
            if (tick < minTick || tick > maxTick) {
                add(&problems, describe(call) + " asks for tick " + std::to_string(tick) +
                                   ", which the kernel refuses (EINVAL)");
                continue;
            }
            system->tick = tick;
            if (c.modes & ADJ_FREQUENCY) {
                // The kernel clamps without an error, so a request for 40000000 is judged as the
                // 32768000 that it holds.
                system->freq = std::clamp(argument(call, "freq"), -maxFreq, maxFreq);
            }
            systemWritten = true;
        } else if (c.target == Target::phc && (c.modes & ADJ_FREQUENCY)) {
            auto known =
                std::find_if(phcs.begin(), phcs.end(), [&](const auto& p) { return p.first == c.clock; });
            if (known == phcs.end()) {
                phcs.emplace_back(c.clock, argument(call, "freq"));
            } else {
                // A later write to the same clock replaces the earlier one, so intermediate values
                // are not judged.
                known->second = argument(call, "freq");
            }
        } else if (c.target == Target::other) {
            add(&problems, describe(call) + " writes " + clockName(c.clock) + ", which no correction steers");
        }
    }
    std::string reached;
    // Judged after the last call, so that tick and frequency may be written by separate calls
    // whose intermediate state misses the target.
    if (systemWritten) {
        const Judgement judgement = judgeSystem(ppb, *system);
        add(judgement.passed ? &reached : &problems, judgement.detail);
    }
    for (const auto& [clock, freq] : phcs) {
        const Judgement judgement = judgePhc(ppb, clock, freq);
        add(judgement.passed ? &reached : &problems, judgement.detail);
    }
    // One problem fails the correction even if other clocks reached the target.
    if (!problems.empty()) {
        return {false, problems};
    }
    if (reached.empty()) {
        return {false, "wrote no clock's frequency"};
    }
    return {true, reached};
}

// Lists each clock once, in the order first set. It includes clocks that judgeStep refuses, and
// calls whose values are wrong.
std::vector<clockid_t> clocksSet(const std::vector<RecordedCall>& calls) {
    std::vector<clockid_t> clocks;
    for (const RecordedCall& call : calls) {
        const ClockCall c = classify(call);
        const bool sets = call.name == "clock_settime" ||
                          (c.clockCall && (c.modes & ADJ_SETOFFSET) && !(c.modes & adjAdjtime));
        if (sets && std::find(clocks.begin(), clocks.end(), c.clock) == clocks.end()) {
            clocks.push_back(c.clock);
        }
    }
    return clocks;
}

Judgement judgeStep(int64_t offset, const std::vector<RecordedCall>& calls,
                    const std::vector<ClockRead>& reads, const std::vector<ClockRead>& after,
                    int64_t durationNs, bool* stepped) {
    *stepped = false;
    bool passed = true;
    std::string detail;
    // The index runs over all recorded calls, not just those that set a clock, because judgeSet
    // compares it with callsBefore.
    for (size_t i = 0; i < calls.size(); ++i) {
        const RecordedCall& call = calls[i];
        const ClockCall c = classify(call);
        Judgement judgement{true, ""};
        if (call.name == "clock_settime") {
            judgement = c.target == Target::other
                            ? Judgement{false, clockName(c.clock) + ", which no step sets"}
                            : judgeSet(offset, call, i, c.clock, reads, after, durationNs);
        } else if (c.clockCall && (c.modes & ADJ_SETOFFSET) && !(c.modes & adjAdjtime)) {
            judgement = c.target == Target::other
                            ? Judgement{false, clockName(c.clock) + ", which no step sets"}
                            : judgeSetOffset(offset, call, c.modes);
        } else {
            continue;
        }
        *stepped = true;
        // The loop goes on after a failure, so that the detail covers each setting call. *stepped
        // says that a set was attempted, not that it was right.
        passed = passed && judgement.passed;
        add(&detail, describe(call) + ": " + judgement.detail);
    }
    return {passed && *stepped, *stepped ? detail : "made no clock-setting call"};
}

int64_t rawNow() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return qvtime::toNanoseconds(now);
}

Judgement judgeAdvance(const BracketedRead& first, const BracketedRead& second, int64_t jump) {
    // The shortest and longest raw time that can lie between the two reads. With the first
    // bracketed by 100 and 110 and the second by 1100 and 1120, the keeper's time may have
    // advanced 990 to 1020 ns.
    const int64_t low = second.rawBefore - first.rawAfter;
    const int64_t high = second.rawAfter - first.rawBefore;
    const std::string raw =
        "CLOCK_MONOTONIC_RAW advanced " + std::to_string(low) + " to " + std::to_string(high) + " ns";
    int64_t advance = 0;
    if (!landing(second.time, first.time, jump, &advance)) {
        return {false, "the keeper's time moved beyond 64 bits of nanoseconds while " + raw};
    }
    const std::string text = "the keeper's time advanced " + std::to_string(advance) + " ns" +
                             (jump ? " beyond the step of " + std::to_string(jump) + " ns" : "") + " while " +
                             raw;
    // Each bound is widened by a percentage of itself, since the keeper's clock may run at another
    // rate than the raw one. The integer division drops fractions, so very short intervals gain no
    // tolerance.
    const bool inStep = advance >= low - low * inStepTolerancePercent / 100 &&
                        advance <= high + high * inStepTolerancePercent / 100;
    return {inStep, text};
}

} // namespace qvtk
