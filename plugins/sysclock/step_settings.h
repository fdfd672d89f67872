// The system keeper's own settings file, "qv-kronel-sysclock.json" in the service's system
// configuration directory (/etc in the new layout), read at every initialisation. Its one member,
// "stepWithSetOffset" (boolean, default false), makes qvkrmtk_snapTime step with adjtimex(ADJ_SETOFFSET |
// ADJ_NANO), which applies the offset inside the kernel, instead of reading the clock and setting it, which
// loses the time between the read and the set.
#ifndef SYSCLOCK_STEP_SETTINGS_H
#define SYSCLOCK_STEP_SETTINGS_H

#include "locations/kronel_locations.h"
#include "qverr/status.h"

#include <string>

namespace sysclock {

// The system configuration directory of locations joined with "qv-kronel-sysclock.json".
std::string locateStepSettings(const KronelLocations& locations);

// Whether the file at path sets "stepWithSetOffset" to true. A file that is missing or cannot be
// read, and a member that is missing or no boolean, give false without a log line; true is noted
// at info level. A buffer that cannot be allocated raises status to -52000 and gives false.
bool readStepWithSetOffset(const std::string& path, qverr_StatusRecord* status);

} // namespace sysclock

#endif
