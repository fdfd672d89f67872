// Finding and opening the PTP hardware clock (/dev/ptpN) of a network interface.
#ifndef NICCLOCK_PHC_H
#define NICCLOCK_PHC_H

#include <time.h>

#include "qverr/status.h"
#include "qvkrmtk.h"

namespace nicclock {

// An open clock device, valid for one operation.
struct PhcHandle {
    int fd;          // negative when the device could not be opened
    clockid_t clock; // the kernel's CLOCKFD id of fd
};

// The kernel's dynamic clock id of a descriptor: (~fd) x 8 + 3.
clockid_t clockIdOf(int fd);

// Asks the kernel (socket and SIOCETHTOOL through the C library) which /dev/ptpN belongs to the
// interface and opens that device as openPhcPath does. A failed socket or query raises -52024, an
// interface without a clock -52002. The device is checked and opened whatever the lookup gave,
// and without any lookup when the status already holds an error; a refused or failed open is
// logged and returns a negative fd without touching the status: the caller reports it.
PhcHandle openPhc(const char* interfaceName, qvkrmtk_OpenFn openFunc, qverr_StatusRecord* status);

// Opens the clock device at path without any lookup, once checkPtpClock accepted it: the path it
// resolves to, read-write through openFunc, with O_NOCTTY and O_CLOEXEC. A path that
// cannot be resolved is logged as a failed open ("Opening %s failed" with its errno), a refusal
// as checkPtpClock logs it; either opens nothing and returns a negative fd.
PhcHandle openPhcPath(const char* path, qvkrmtk_OpenFn openFunc);

// Closes the device. After a successful operation a failed close is logged as a warning naming
// the operation; after a failed one its result is ignored.
void closePhc(const PhcHandle& phc, const char* operation, bool succeeded);

} // namespace nicclock

#endif
