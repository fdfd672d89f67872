// Descriptor counting for the tests that prove an operation leaves no descriptor open.
#ifndef QVTEST_OPEN_DESCRIPTORS_H
#define QVTEST_OPEN_DESCRIPTORS_H

#include "census.h"

namespace qvtest {

// Number of open descriptors of this process (the one that lists them counted too, every time).
inline int openDescriptorCount() {
    return qvkh_openDescriptorCount();
}

} // namespace qvtest

#endif
