// The keeper's clock against CLOCK_REALTIME by the sandwich method: the system clock is read just
// before and just after the keeper's read (by the keeper itself in its cross-timestamped read, or by
// qvtk around qvkrmtk_getTime); the offset is the keeper's time minus the midpoint of the two, the
// delay their difference.
#ifndef QVTK_SAMPLING_H
#define QVTK_SAMPLING_H

#include <stdint.h>

#include <vector>

#include "qvkrmtk.h"

namespace qvtk {

struct Sample {
    int64_t keeperTime; // ns on the keeper's clock
    int64_t offset;     // keeperTime - midpoint of the two system clock reads, ns
    int64_t delay;      // second system clock read - first, ns
    bool outOfRange;    // the offset does not fit 64 bits (a clock holding garbage): clamped
};

struct Spread {
    int64_t min, median, max;
};

struct SampleSummary {
    Spread offset;
    Spread delay;
    int64_t bestOffset; // offset of the sample with the smallest delay
    int64_t bestDelay;  // that sample's delay
};

// The offset of a sample whose read happened at the start or at the end of its window instead of
// in its middle: the bounds of what the sample can tell. Clamped to 64 bits.
int64_t offsetIfReadAtStart(int64_t offset, int64_t delay);
int64_t offsetIfReadAtEnd(int64_t offset, int64_t delay);

// a - b in *difference; false when it does not fit 64 bits (a keeper's clock may hold garbage).
inline bool difference(int64_t a, int64_t b, int64_t* result) {
    return !__builtin_sub_overflow(a, b, result);
}

// The sample of one reading (cross_read.h).
Sample sampleOf(const qvkrmtk_CrossTimestamp& reading);

// One sample of qvkrmtk_getTime between qvtk's reads; false (with the keeper's status raised) when
// the keeper's read failed.
bool takeSample(qvkrmtk_GetTimeFn getTime, qverr_StatusRecord* status, Sample* sample);

// Median delay of n empty sandwiches (two system clock reads back to back): the part of every
// sample's delay that is the bracketing read itself.
int64_t medianBracketDelay(size_t n);

// Minimum, median (lower middle for an even count) and maximum; values must not be empty.
Spread spreadOf(std::vector<int64_t> values);

// The samples of one run in 16 bytes each, however many there are: their offsets and delays in two
// arrays of the run's length, allocated at once; the best sample, the last time and whether any
// offset was out of range are kept as the samples come.
class SampleSeries {
public:
    explicit SampleSeries(size_t length);

    void add(const Sample& sample);
    size_t size() const { return delays_.size(); }
    int64_t lastKeeperTime() const { return lastKeeperTime_; }
    bool anyOutOfRange() const { return anyOutOfRange_; }

    // The spreads of the offsets and delays, and the best sample; the series must not be empty, and
    // gives up its arrays to the summary (it is empty afterwards).
    SampleSummary summarise();

private:
    std::vector<int64_t> offsets_;
    std::vector<int64_t> delays_;
    int64_t bestOffset_ = 0;
    int64_t bestDelay_ = 0;
    int64_t lastKeeperTime_ = 0;
    bool anyOutOfRange_ = false;
};

// The spreads of the samples' offsets and delays, and the best sample; samples must not be empty.
SampleSummary summarise(const std::vector<Sample>& samples);

} // namespace qvtk

#endif
