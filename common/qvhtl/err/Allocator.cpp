// Memory-full error data; the members themselves are written by the header's helper.
#include "qvhtl/err/Allocator.h"

extern "C" void qverr_reportMemoryFull(qverr_StatusRecord* status) {
    qvhtl::err::appendMemoryFull(status);
}

extern "C" void qverr_raiseMemoryFull(qverr_StatusRecord* status) {
    if (qverr_raise(status, qvapalerr_memoryFull)) {
        qvhtl::err::appendMemoryFull(status);
    }
}
