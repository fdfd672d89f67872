// The largest correction libsysclock accepts, read from the EtherCAT time reference's
// configuration file, member "maxTKAdjustmentNsPerSecond", at every initialisation.
#ifndef SYSCLOCK_MAX_ADJUSTMENT_H
#define SYSCLOCK_MAX_ADJUSTMENT_H

#include "locations/kronel_locations.h"
#include "qverr/status.h"

#include <cstdint>
#include <string>

namespace sysclock {

// The time references directory of locations joined with "EtherCAT.json".
std::string locateEtherCatConfig(const KronelLocations& locations);

// Reads the file at path. When it cannot be opened (it is a directory, or its size cannot be
// determined) the value in force stays and an info line says so. Otherwise maxCorrection becomes
// the member's integer, or stays when the member is missing or no convertible number, and an
// info line names the result. A buffer that cannot be allocated raises status to -52000 and
// leaves maxCorrection.
void applyMaxAdjustmentConfig(const std::string& path, int32_t& maxCorrection, qverr_StatusRecord* status);

} // namespace sysclock

#endif
