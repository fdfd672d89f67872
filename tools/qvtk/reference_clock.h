// The clock that qvtk follow steers a keeper's clock to: CLOCK_REALTIME itself, a PTP hardware
// clock that qvtk opens read-only and reads with the kernel's offset queries, or another keeper's
// clock through its cross-timestamped read (initialised behind the recording hooks, so that it
// writes no clock). Each gives its time with CLOCK_REALTIME's just before and after it.
#ifndef QVTK_REFERENCE_CLOCK_H
#define QVTK_REFERENCE_CLOCK_H

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

#include "qvkrmtk.h"

namespace qvtk {

struct ReferenceSpec {
    enum Kind { realtime, device, keeper };
    Kind kind;
    std::string name;                  // "CLOCK_REALTIME", the device's path, or the keeper as given
    std::optional<std::string> config; // a keeper's configuration
};

// What REF on the command line names: "CLOCK_REALTIME"; a path under /dev/ or any path to a
// character device; else a keeper (a bare name or a path).
ReferenceSpec referenceOf(const std::string& text);

class ReferenceClock {
public:
    virtual ~ReferenceClock() = default;
    // One reading against CLOCK_REALTIME; false, with status raised (a keeper's) or errno set (a
    // device's), when it failed. *reading is written only on success.
    virtual bool read(qvkrmtk_CrossTimestamp* reading, qverr_StatusRecord* status) = 0;
    // What it is, for the report ("CLOCK_REALTIME", "/dev/ptp0", the keeper's file).
    virtual std::string name() const = 0;
    // The call a failed read names.
    virtual std::string readCall() const = 0;
};

std::unique_ptr<ReferenceClock> realtimeReference();

// Opens the device read-only once it is known to be a PTP clock: the path resolved (symbolic
// links too) to a character device that the kernel lists in its ptp class. Throws Failure (exit 2)
// naming the path and the reason otherwise; nothing is opened then.
std::unique_ptr<ReferenceClock> deviceReference(const std::string& path);

// A keeper loaded and initialised by the caller (behind the recording hooks), read through
// readAcrossRealtime (cross_read.h).
class Keeper;
std::unique_ptr<ReferenceClock> keeperReference(std::unique_ptr<Keeper> keeper);

// Where a reading of an open PTP device comes from: PTP_SYS_OFFSET_EXTENDED with several samples,
// the narrowest kept; where the device refuses it, PTP_SYS_OFFSET likewise; else its
// clock_gettime between two of CLOCK_REALTIME. The ioctl is a parameter for the tests.
using IoctlCall = int (*)(int fd, unsigned long request, void* argument);
bool readDevice(int fd, IoctlCall ioctlCall, bool* noExtended, bool* noOffset,
                qvkrmtk_CrossTimestamp* reading);

// Samples asked of each offset query, as phc2sys takes by default (-N 5).
constexpr unsigned referenceSamples = 5;

} // namespace qvtk

#endif
