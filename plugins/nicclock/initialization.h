// Initialisation of libnicclock: the configuration taken into the keeper's state, the device's
// limit read and the device seeded on request, and phc2sys started.
#ifndef NICCLOCK_INITIALIZATION_H
#define NICCLOCK_INITIALIZATION_H

#include "qverr/status.h"

namespace nicclock {

// Logs that no interface was specified and reports -1; nothing else changes.
void reportMissingInterface(qverr_StatusRecord* status);

// Initialisation with the configuration text. A refused configuration is logged and reported with
// -1 and changes nothing. Otherwise it replaces the configuration in force and resets the seeded
// flag, closes a kept descriptor, reads the device's limit (and seeds it on request), and after
// success starts phc2sys when asked, stopping an earlier child first.
void initialize(const char* text, qverr_StatusRecord* status);

} // namespace nicclock

#endif
