#include "code_name.h"

#include "qverr/error_data.h"
#include "qverr/status.h"

namespace qvtk {

// Stand-in until the core's qverr_codeName is available; replace this body by a call to it.
const char* codeName(int32_t code) {
    switch (code) {
    case 0:
        return "success";
    case qverr_codeClockCallFailed:
        return "qverr_codeClockCallFailed";
    case qvapalerr_memoryFull:
        return QVERR_NAME_MEMORY_FULL;
    case qverr_codeNoPhc:
        return "qverr_codeNoPhc";
    case qvapalerr_invalidParameter:
        return QVERR_NAME_INVALID_PARAMETER;
    case qvapalerr_resourceNotFound:
        return QVERR_NAME_RESOURCE_NOT_FOUND;
    case qvapalerr_osFault:
        return QVERR_NAME_OS_FAULT;
    case qverr_codePhcLookupFailed:
        return "qverr_codePhcLookupFailed";
    default:
        return nullptr;
    }
}

} // namespace qvtk
