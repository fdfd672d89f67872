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

#ifdef __cplusplus
}

namespace qvhtl {
namespace err {

// The raising statement lives in this header so that "file" and "line" name it, wherever the
// report is compiled.
inline void appendMemoryFull(qverr_StatusRecord* status) {
    const qverr_Grower grower{qverr_growErrorData, status};
    char* at = qverr_beginErrorData(status, 2);
    at = qverr_appendString(at, "error_constant", QVERR_NAME_MEMORY_FULL, &grower);
    qverr_appendStandardMembers(at, __FILE__, __LINE__, &grower);
}

} // namespace err
} // namespace qvhtl
#endif

#endif
