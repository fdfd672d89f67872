// Non-throwing array allocation that reports into a fixed-size status record.
#ifndef QVAPAL_MEMORY_ALLOCATION_H
#define QVAPAL_MEMORY_ALLOCATION_H

#include <stddef.h>

#include "qvapal/fixed_status.h"

// count bytes from new (std::nothrow) unsigned char[], released with delete[]; null when the record
// already holds an error, or after raising -52000 with this file's path and line.
unsigned char* qvapal_newArray(size_t count, qvapal_FixedStatus* status);

#endif
