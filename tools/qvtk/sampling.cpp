#include "sampling.h"

#include <time.h>

#include <algorithm>

#include "cross_read.h"
#include "qvtime/interface_time.h"

namespace qvtk {

namespace {

inline int64_t realtimeNow() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return qvtime::toNanoseconds(now);
}

} // namespace

Spread spreadOf(std::vector<int64_t> values) {
    const size_t middle = (values.size() - 1) / 2;
    std::nth_element(values.begin(), values.begin() + long(middle), values.end());
    const int64_t median = values[middle];
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {*low, median, *high};
}

Sample sampleOf(const qvkrmtk_CrossTimestamp& reading) {
    // Half the delay added to the first read: no overflow, whatever the clock values. A keeper's
    // window too wide for 64 bits is clamped, and its midpoint taken without the difference.
    int64_t delay = 0;
    int64_t midpoint = 0;
    if (difference(reading.after, reading.before, &delay)) {
        midpoint = reading.before + delay / 2;
    } else {
        delay = reading.after > reading.before ? INT64_MAX : INT64_MIN;
        midpoint = (reading.before >> 1) + (reading.after >> 1) + (reading.before & reading.after & 1);
    }
    int64_t offset = 0;
    const bool outOfRange = !difference(reading.time, midpoint, &offset);
    if (outOfRange) {
        offset = reading.time < 0 ? INT64_MIN : INT64_MAX;
    }
    return {reading.time, offset, delay, outOfRange};
}

bool takeSample(qvkrmtk_GetTimeFn getTime, qverr_StatusRecord* status, Sample* sample) {
    qvkrmtk_CrossTimestamp reading;
    if (!bracketGetTime(getTime, status, &reading)) {
        return false;
    }
    *sample = sampleOf(reading);
    return true;
}

int64_t medianBracketDelay(size_t n) {
    std::vector<int64_t> delays(n);
    for (int64_t& delay : delays) {
        const int64_t before = realtimeNow();
        delay = realtimeNow() - before;
    }
    return spreadOf(std::move(delays)).median;
}

SampleSeries::SampleSeries(size_t length) {
    offsets_.reserve(length);
    delays_.reserve(length);
}

void SampleSeries::add(const Sample& sample) {
    // The first of the fastest samples is the best.
    if (delays_.empty() || sample.delay < bestDelay_) {
        bestOffset_ = sample.offset;
        bestDelay_ = sample.delay;
    }
    offsets_.push_back(sample.offset);
    delays_.push_back(sample.delay);
    lastKeeperTime_ = sample.keeperTime;
    anyOutOfRange_ = anyOutOfRange_ || sample.outOfRange;
}

SampleSummary SampleSeries::summarise() {
    // One array at a time is taken apart, so that no copy of either is made.
    const Spread offset = spreadOf(std::move(offsets_));
    const Spread delay = spreadOf(std::move(delays_));
    offsets_.clear();
    delays_.clear();
    return {offset, delay, bestOffset_, bestDelay_};
}

SampleSummary summarise(const std::vector<Sample>& samples) {
    SampleSeries series(samples.size());
    for (const Sample& sample : samples) {
        series.add(sample);
    }
    return series.summarise();
}

namespace {

int64_t clampedSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}

} // namespace

// offset = keeper - (before + delay / 2), so keeper - before and keeper - after follow from it.
int64_t offsetIfReadAtStart(int64_t offset, int64_t delay) {
    return clampedSum(offset, delay / 2);
}

int64_t offsetIfReadAtEnd(int64_t offset, int64_t delay) {
    return clampedSum(offset, -(delay - delay / 2));
}

} // namespace qvtk
