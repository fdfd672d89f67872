// Non-throwing array allocation reporting into the platform layer's fixed-size record.
#include "qvapal/protons/cppNewDelete/memoryAllocation.h"

#include <new>

#include "qverr/component.h"
#include "qverr/status.h"

unsigned char* qvapal_newArray(size_t count, qvapal_FixedStatus* status) {
    if (status->code < 0) {
        return nullptr;
    }
    if (unsigned char* array = new (std::nothrow) unsigned char[count]) {
        return array;
    }
    qvapal_raise(status, qvapalerr_memoryFull, qverr_componentName, __FILE__, __LINE__);
    return nullptr;
}
