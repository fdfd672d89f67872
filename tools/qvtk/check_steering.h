// What qvtk check can prove about a keeper's steering without touching a clock: from the calls the
// recording hooks saw, that a correction reached the kernel as the tick and frequency for it and that
// a step set the clock where it was asked; from the keeper's own reads bracketed by
// CLOCK_MONOTONIC_RAW, that its time runs. Only verify can measure what a clock then does.
#ifndef QVTK_CHECK_STEERING_H
#define QVTK_CHECK_STEERING_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "hooks.h"

namespace qvtk {

// The system clock's tick length (µs) and frequency offset (kernel units, 65.536 per ppb) as the
// keeper's writes left them; a keeper that writes the frequency alone runs on the nominal tick.
struct SystemClockWrites {
    int64_t tick = 10000;
    int64_t freq = 0;
};

struct Judgement {
    bool passed;
    std::string detail; // what was seen, and for a failure what was expected
};

// The calls that one correction of ppb made, judged: every clock whose frequency they wrote (the
// system clock through adjtimex or clock_adjtime on CLOCK_REALTIME, a PTP clock through
// clock_adjtime on its dynamic clock id) must run at ppb within one kernel unit, and at least one
// must have been written. system carries the system clock's tick and frequency from one
// correction to the next.
Judgement judgeCorrection(int32_t ppb, const std::vector<RecordedCall>& calls, SystemClockWrites* system);

// One step of offset ns, judged from the clock-setting calls it made (clock_settime, and adjtimex
// or clock_adjtime with ADJ_SETOFFSET): an offset applied inside the kernel must be the offset,
// and a time set must be the clock's time plus the offset. That time is the last read of the same
// clock in the step (reads, whose callsBefore orders them among the calls), or else a read of it
// just after the step (after); the step took durationNs. False in *stepped when the step made no
// clock-setting call at all, which the caller judges by the keeper's own time.
Judgement judgeStep(int64_t offset, const std::vector<RecordedCall>& calls,
                    const std::vector<ClockRead>& reads, const std::vector<ClockRead>& after,
                    int64_t durationNs, bool* stepped);

// The clocks that the clock-setting calls of a step set, each once.
std::vector<clockid_t> clocksSet(const std::vector<RecordedCall>& calls);

// One read of the keeper's time between two reads of CLOCK_MONOTONIC_RAW.
struct BracketedRead {
    int64_t time;      // ns on the keeper's clock
    int64_t rawBefore; // ns
    int64_t rawAfter;  // ns
};

// CLOCK_MONOTONIC_RAW now, ns.
int64_t rawNow();

// Whether the keeper's time went from first to second by what CLOCK_MONOTONIC_RAW did in between
// plus jump, within the rate difference a clock in step may have (inStepTolerancePercent of the
// advance: far more than a slewed system clock or a PHC's oscillator differ, far less than a clock
// that stands still or counts in other units); the detail gives both advances.
constexpr int64_t inStepTolerancePercent = 1;
Judgement judgeAdvance(const BracketedRead& first, const BracketedRead& second, int64_t jump);

} // namespace qvtk

#endif
