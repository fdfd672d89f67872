/*
 * Judges one cross timestamp against two qvkrmtk_getTime readings, one taken before it and one
 * after. Return codes, window order and method are checked first, as the arithmetic and the
 * message rely on them. Each reading is then turned into the range of offsets its window allows,
 * and the verdict depends on whether the cross timestamp's range meets the one spanned by the
 * other two.
 */
#include "check_cross_timestamp.h"

#include <algorithm>
#include <string>

#include "cross_read.h"
#include "sampling.h"

namespace qvtk {

namespace {

// The offsets a reading allows: its time minus the end of its window, and minus its start.
struct OffsetRange {
    int64_t low, high;
};

// The time was read somewhere inside the window, so the later edge gives the smallest offset. With
// before 890, after 910 and time 1000 the range is [90, 110]. False when either difference does
// not fit 64 bits.
bool offsetRange(const qvkrmtk_CrossTimestamp& reading, OffsetRange* range) {
    return difference(reading.time, reading.after, &range->low) &&
           difference(reading.time, reading.before, &range->high);
}

std::string rangeText(const OffsetRange& range) {
    return "[" + std::to_string(range.low) + ", " + std::to_string(range.high) + "] ns";
}

} // namespace

Verdict judgeCrossTimestamp(const CrossTimestampTrial& trial) {
    if (trial.earlierCode < 0 || trial.laterCode < 0) {
        // The smaller code is a negative one even if just one call failed: 0 and -5 report -5.
        return {false, "qvkrmtk_getTime failed with " +
                           std::to_string(std::min(trial.earlierCode, trial.laterCode))};
    }
    if (trial.readingCode < 0) {
        return {false, "qvkrmtk_getCrossTimestamp failed with " + std::to_string(trial.readingCode)};
    }
    const qvkrmtk_CrossTimestamp& r = trial.reading;
    // A reversed window would also give a range whose low end lies above its high end.
    if (r.before > r.after) {
        return {false, "before (" + std::to_string(r.before) + ") is later than after (" +
                           std::to_string(r.after) + ")"};
    }
    if (!isKeeperMethod(r.method)) {
        return {false, "method " + std::to_string(r.method) + " is none of qvkrmtk_CrossTimestampMethod"};
    }
    int64_t width = 0;
    OffsetRange reading{}, earlier{}, later{};
    if (!difference(r.after, r.before, &width)) {
        return {false, "the window from " + std::to_string(r.before) + " to " + std::to_string(r.after) +
                           " is wider than 292 years"};
    }
    if (!offsetRange(r, &reading) || !offsetRange(trial.earlier, &earlier) ||
        !offsetRange(trial.later, &later)) {
        return {false, "the keeper's time lies more than 292 years from CLOCK_REALTIME"};
    }
    // A clock that runs at a steady rate, whatever it is, has between the two reads of qvkrmtk_getTime
    // an offset between theirs.
    const OffsetRange around{std::min(earlier.low, later.low), std::max(earlier.high, later.high)};
    const std::string window =
        std::string(methodText(r.method)) +
        (r.samples > 1 ? ", the narrowest of " + std::to_string(r.samples) + " samples" : std::string()) +
        ", window " + std::to_string(width) + " ns: offset " + rangeText(reading);
    // Overlap is enough, and touching ends count. With [90, 110] and [95, 120] around it, the
    // allowed range is [90, 120]: a reading of [118, 130] passes and [121, 140] fails.
    if (reading.high < around.low || reading.low > around.high) {
        return {false, window + ", which qvkrmtk_getTime around it puts in " + rangeText(around)};
    }
    return {true, window + ", within qvkrmtk_getTime's " + rangeText(around) + " around it"};
}

} // namespace qvtk
