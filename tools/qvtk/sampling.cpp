#include "sampling.h"

#include <time.h>

#include <algorithm>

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

bool takeSample(qvkrmtk_GetTimeFn getTime, qverr_StatusRecord* status, Sample* sample) {
    int64_t keeperTime = 0;
    const int64_t before = realtimeNow();
    getTime(&keeperTime, status);
    const int64_t after = realtimeNow();
    if (status->code < 0) {
        return false;
    }
    // Half the delay added to the first read: no overflow, whatever the clock values.
    const int64_t midpoint = before + (after - before) / 2;
    int64_t offset = 0;
    const bool outOfRange = !difference(keeperTime, midpoint, &offset);
    if (outOfRange) {
        offset = keeperTime < 0 ? INT64_MIN : INT64_MAX;
    }
    *sample = {keeperTime, offset, after - before, outOfRange};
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

SampleSummary summarise(const std::vector<Sample>& samples) {
    std::vector<int64_t> offsets, delays;
    offsets.reserve(samples.size());
    delays.reserve(samples.size());
    for (const Sample& sample : samples) {
        offsets.push_back(sample.offset);
        delays.push_back(sample.delay);
    }
    const auto best = std::min_element(samples.begin(), samples.end(),
                                       [](const Sample& a, const Sample& b) { return a.delay < b.delay; });
    return {spreadOf(offsets), spreadOf(delays), best->offset, best->delay};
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
