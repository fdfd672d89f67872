// The NIC clock keeper's cross-timestamped read: the device's clock with CLOCK_REALTIME just before
// and just after it, taken the best way the device answers.
#ifndef NICCLOCK_CROSS_TIMESTAMP_H
#define NICCLOCK_CROSS_TIMESTAMP_H

#include <time.h>

#include "qvkrmtk.h"

namespace nicclock {

// Samples asked of PTP_SYS_OFFSET_EXTENDED and PTP_SYS_OFFSET, of which the narrowest is kept (as
// many as linuxptp's phc2sys takes by default).
constexpr unsigned crossTimestampSamples = 5;

// The requests a device refused as unsupported (EOPNOTSUPP or ENOTTY): later reads of the same
// device skip them. A zeroed record tries every request.
struct CrossTimestampMemory {
    bool noPrecise;
    bool noExtended;
    bool noOffset;
};

// The keeper's hooks that the read goes through.
struct CrossTimestampCalls {
    qvkrmtk_IoctlFn ioctl;
    qvkrmtk_ClockGettimeFn clockGettime;
};

// What a read gives: the reading, a failed clock_gettime of the bracket (errno set by it), or a
// bracket across which CLOCK_REALTIME went back (stepped meanwhile).
enum CrossTimestampResult {
    crossTimestampRead = 0,
    crossTimestampCallFailed = 1,
    crossTimestampWentBack = 2
};

// Reads the device open at fd (clock id clock): PTP_SYS_OFFSET_PRECISE, else PTP_SYS_OFFSET_EXTENDED,
// else PTP_SYS_OFFSET, each skipped once memory marks it unsupported, else clock_gettime of the
// device between two of CLOCK_REALTIME. A request that fails for another reason is passed over for
// this read only, and a sample whose window runs backwards is never taken. *reading is written only
// when the read succeeds.
CrossTimestampResult readCrossTimestamp(const CrossTimestampCalls& calls, int fd, clockid_t clock,
                                        CrossTimestampMemory& memory, qvkrmtk_CrossTimestamp* reading);

} // namespace nicclock

#endif
