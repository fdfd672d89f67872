// The contract of a keeper's cross-timestamped read, as qvtk check holds it: before <= after, a
// method of the interface's, and a time that agrees with qvkrmtk_getTime: read between two reads
// of qvkrmtk_getTime that qvtk brackets itself, the offsets the reading allows (its time minus a
// point of its window) meet those that the two reads of qvkrmtk_getTime allow.
#ifndef QVTK_CHECK_CROSS_TIMESTAMP_H
#define QVTK_CHECK_CROSS_TIMESTAMP_H

#include "checks.h"
#include "qvkrmtk.h"

namespace qvtk {

// The three reads, in their order, each with the status it gave.
struct CrossTimestampTrial {
    qvkrmtk_CrossTimestamp earlier; // qvkrmtk_getTime between two CLOCK_REALTIME reads of qvtk
    int32_t earlierCode;
    qvkrmtk_CrossTimestamp reading; // qvkrmtk_getCrossTimestamp
    int32_t readingCode;
    qvkrmtk_CrossTimestamp later; // qvkrmtk_getTime again
    int32_t laterCode;
};

Verdict judgeCrossTimestamp(const CrossTimestampTrial& trial);

} // namespace qvtk

#endif
