// The figures of a follow run: when the loop locked, and the offsets and corrections from then on.
#ifndef QVTK_FOLLOW_STATS_H
#define QVTK_FOLLOW_STATS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qvtk {

// The lock: the first update from which `run` offsets in a row lie within ±threshold ns (as
// linuxptp's servo_num_offset_values and servo_offset_threshold define a stable lock).
struct Lock {
    bool locked = false;
    size_t first = 0; // the first update of that run (from 0)
    size_t known = 0; // the update at which it was known: first + run - 1
};

Lock findLock(const std::vector<int64_t>& offsets, int64_t threshold, size_t run);

// The offsets' spread: RMS and mean of the signed values, the rest of their magnitudes, the
// percentiles by nearest rank (the smallest magnitude that at least p % of them do not exceed).
struct OffsetSummary {
    size_t count = 0;
    double rms = 0;
    double mean = 0;
    int64_t max = 0;
    int64_t p50 = 0, p90 = 0, p95 = 0, p99 = 0;
};

// All zero for no offsets.
OffsetSummary summariseOffsets(const std::vector<int64_t>& offsets);

// The magnitude that p % (0 < p <= 100) of values do not exceed, by nearest rank; 0 for none.
int64_t magnitudePercentile(const std::vector<int64_t>& values, unsigned p);

struct CorrectionSummary {
    double mean = 0;
    double stddev = 0; // population standard deviation
};

CorrectionSummary summariseCorrections(const std::vector<double>& corrections);

} // namespace qvtk

#endif
