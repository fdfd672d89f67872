/*
 * Finds the step settings file and reads from it whether the clock is stepped inside the kernel; a
 * file that cannot be read gives false, and only a failed allocation reaches the caller's status.
 */
#include "step_settings.h"

#include "jsonz/reader.h"
#include "locations/kronel_locations.h"
#include "qverr/codes.h"
#include "qverr/scoped_status.h"
#include "qvhtl/containers.h"
#include "qvsysq/stdpath_util.h"

#include <syslog.h>

namespace sysclock {

std::string locateStepSettings(const KronelLocations& locations) {
    return qvJoinPath(locations.sysConfigDir(), "qv-kronel-sysclock.json");
}

bool readStepWithSetOffset(const std::string& path, qverr_StatusRecord* status) {
    // An empty path leaves the keeper stepping by reading and setting, with nothing logged or
    // raised.
    if (path.empty()) {
        return false;
    }
    qvhtl::ByteVector bytes;
    // Only the code is looked at: an absent file is the usual case, not a failure.
    qverr::LocalStatus read;
    qvsysq::readWholeFile(path.c_str(), bytes, &read);
    // Tested ahead of the check for negative codes: this one is -52000, so that check would
    // swallow it unreported.
    if (read.code == qvapalerr_memoryFull) {
        syslog(LOG_ERR, "memory allocation failed, unable to read %s", path.c_str());
        qverr_raise(status, qvapalerr_memoryFull);
        return false;
    }
    if (read.code < 0) {
        return false;
    }
    const char* text = reinterpret_cast<const char*>(bytes.data);
    // No status is passed here, so a missing or unusable member raises nothing for the caller.
    const bool setOffset = jsonz_getBool(jsonz_findMember(text, "stepWithSetOffset"), false, nullptr);
    if (setOffset) {
        syslog(LOG_INFO, "Stepping the clock with adjtimex(ADJ_SETOFFSET), as %s says", path.c_str());
    }
    return setOffset;
}

} // namespace sysclock
