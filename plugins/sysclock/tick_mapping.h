// The system clock's rate as the kernel holds it: tick length (microseconds per tick, nominal
// 10000) and frequency offset (parts per million scaled by 65536), and a correction in
// nanoseconds per second. Whole 100000 ns/s steps go into the tick, the rest into the frequency.
#ifndef SYSCLOCK_TICK_MAPPING_H
#define SYSCLOCK_TICK_MAPPING_H

#include <cstdint>

namespace sysclock {

constexpr int32_t nominalTick = 10000;

struct KernelRate {
    int32_t tick;
    int32_t freq;
};

// Truncating toward zero throughout: 12345 gives tick 10000, freq 809041. Any int32 maps without
// overflow.
KernelRate kernelRateFromCorrection(int32_t correction);

// The correction that a tick and frequency pair stands for, truncating toward zero: (10000,
// 809041) gives 12344. Exact for every pair the kernel's fields can hold; a result beyond the
// int32 range saturates to INT32_MIN or INT32_MAX.
int32_t correctionFromKernelRate(int64_t tick, int64_t freq);

} // namespace sysclock

#endif
