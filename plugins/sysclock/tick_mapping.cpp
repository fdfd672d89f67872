#include "tick_mapping.h"

#include "keeper_common.h"

#include <limits>

namespace sysclock {

namespace {

using keeper::freqUnitsPerPpb;
using qvtime::nsPerSecond;

constexpr int32_t nsPerSecondPerTickUs = 100000; // one microsecond more per 10 ms tick

// |freq| <= 2^63 contributes at most 1.41e17; beyond this tick no freq can bring the sum back
// into the int32 range, and within it tick * 100000 and the sum stay far inside int64.
constexpr int64_t saturatingTick = int64_t(1) << 44;

int32_t saturate(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

} // namespace

KernelRate kernelRateFromCorrection(int32_t correction) {
    const int32_t wholeTicks = correction / nsPerSecondPerTickUs;
    const int32_t remainder = correction - nsPerSecondPerTickUs * wholeTicks;
    return {nominalTick + wholeTicks, static_cast<int32_t>(remainder * freqUnitsPerPpb)};
}

int32_t correctionFromKernelRate(int64_t tick, int64_t freq) {
    const auto fromFreq = static_cast<int64_t>(static_cast<double>(freq) / freqUnitsPerPpb);
    if (tick > saturatingTick) {
        return std::numeric_limits<int32_t>::max();
    }
    if (tick < -saturatingTick) {
        return std::numeric_limits<int32_t>::min();
    }
    return saturate(fromFreq + tick * nsPerSecondPerTickUs - nsPerSecond);
}

} // namespace sysclock
