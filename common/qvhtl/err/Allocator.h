// Memory-full reporting of the checked containers and allocations.
#ifndef QVHTL_ERR_ALLOCATOR_H
#define QVHTL_ERR_ALLOCATOR_H

#include "qverr/status.h"

#ifdef __cplusplus
extern "C" {
#endif

// For a record whose -52000 was just taken: appends "error_constant":"qvapalerr_memoryFull" and the
// standard members, naming this header as the raising file.
void qverr_reportMemoryFull(qverr_StatusRecord* status);

#ifdef __cplusplus
}
#endif

// The raise site of qverr_reportMemoryFull lives here so that "file" names this header.
#define QVHTL_ALLOCATOR_FILE __FILE__
#define QVHTL_ALLOCATOR_LINE __LINE__

#endif
