// Steps of the device's clock by an offset: by reading the clock and setting it, or inside the kernel
// (stepWithSetOffset).
#ifndef NICCLOCK_STEPS_H
#define NICCLOCK_STEPS_H

#include <stdint.h>
#include <time.h>

namespace nicclock {

// The failed call of a step, for its log line.
enum StepFailure { stepDone = 0, readFailed = 1, setFailed = 2, adjustFailed = 3 };

// Steps the clock by offset nanoseconds through the keeper's hooks, inside the kernel when
// withSetOffset is set; gives the failed call (errno set by it) or stepDone.
int stepClock(clockid_t clock, int64_t offset, bool withSetOffset);

} // namespace nicclock

#endif
