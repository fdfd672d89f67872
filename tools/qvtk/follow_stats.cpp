/*
 * Reduces the offsets and corrections of a run to a lock position and a few spread figures. The
 * functions keep no state and leave their input untouched. Maxima, percentiles and the lock test
 * work on magnitudes, mean and RMS on the values as given; the summaries return zeros for empty
 * input before any division by the count.
 */
#include "follow_stats.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace qvtk {

namespace {

int64_t magnitude(int64_t value) {
    // INT64_MIN, which a saturated offset can be, has no positive counterpart in 64 bits; llabs
    // would overflow on it.
    return value == INT64_MIN ? INT64_MAX : llabs(value);
}

// p % of n values by nearest rank, as an index into them sorted.
size_t rankIndex(size_t n, unsigned p) {
    // Adding 99 rounds up: n = 10 and p = 95 give 1049 / 100 = 10, so index 9.
    const size_t rank = (size_t(p) * n + 99) / 100;
    return rank == 0 ? 0 : rank - 1;
}

} // namespace

Lock findLock(const std::vector<int64_t>& offsets, int64_t threshold, size_t run) {
    size_t within = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
        within = magnitude(offsets[i]) <= threshold ? within + 1 : 0;
        // With run 3 and a third offset within at i = 6, first is 4 and known is 6; a run of 0
        // never locks.
        if (run > 0 && within == run) {
            return {true, i + 1 - run, i};
        }
    }
    return {};
}

int64_t magnitudePercentile(const std::vector<int64_t>& values, unsigned p) {
    if (values.empty()) {
        return 0;
    }
    std::vector<int64_t> magnitudes;
    magnitudes.reserve(values.size());
    for (int64_t value : values) {
        magnitudes.push_back(magnitude(value));
    }
    const size_t at = rankIndex(magnitudes.size(), p);
    // Only the element at this index need be in its sorted place, so a full sort is spared.
    std::nth_element(magnitudes.begin(), magnitudes.begin() + long(at), magnitudes.end());
    return magnitudes[at];
}

OffsetSummary summariseOffsets(const std::vector<int64_t>& offsets) {
    OffsetSummary summary;
    summary.count = offsets.size();
    if (offsets.empty()) {
        return summary;
    }
    double sum = 0, squares = 0;
    for (int64_t offset : offsets) {
        sum += double(offset);
        // Squared as double: an int64_t square overflows from about 3.04e9 ns, some three seconds.
        squares += double(offset) * double(offset);
        summary.max = std::max(summary.max, magnitude(offset));
    }
    summary.mean = sum / double(offsets.size());
    summary.rms = sqrt(squares / double(offsets.size()));
    summary.p50 = magnitudePercentile(offsets, 50);
    summary.p90 = magnitudePercentile(offsets, 90);
    summary.p95 = magnitudePercentile(offsets, 95);
    summary.p99 = magnitudePercentile(offsets, 99);
    return summary;
}

CorrectionSummary summariseCorrections(const std::vector<double>& corrections) {
    CorrectionSummary summary;
    if (corrections.empty()) {
        return summary;
    }
    double sum = 0;
    for (double correction : corrections) {
        sum += correction;
    }
    summary.mean = sum / double(corrections.size());
    double squares = 0;
    for (double correction : corrections) {
        squares += (correction - summary.mean) * (correction - summary.mean);
    }
    summary.stddev = sqrt(squares / double(corrections.size()));
    return summary;
}

} // namespace qvtk
