// Memory-full reporting of the checked containers and allocations.
#ifndef QVHTL_ERR_ALLOCATOR_H
#define QVHTL_ERR_ALLOCATOR_H

#include "qverr/error_data.h"
#include "qverr/status.h"

#ifdef __cplusplus
extern "C" {
#endif

// For a record whose -52000 was just taken: appends "error_constant":"qvapalerr_memoryFull" and the
// standard members, naming this header as the raising file.
void qverr_reportMemoryFull(qverr_StatusRecord* status);

// Raises -52000 in status and, when taken, writes the memory-full error data.
void qverr_raiseMemoryFull(qverr_StatusRecord* status);

#ifdef __cplusplus
}

namespace qvhtl {
namespace err {

// The raising statement lives in this header so that "file" and "line" name it, wherever the
// report is compiled.
inline void appendMemoryFull(qverr_StatusRecord* status) {
    const qverr_Grower grower{qverr_growErrorData, status};
    qverr_beginStandardError(&grower, __FILE__, __LINE__);
}

} // namespace err
} // namespace qvhtl
#endif

#endif
