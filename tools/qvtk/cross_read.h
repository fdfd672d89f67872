// Readings of a keeper's clock against CLOCK_REALTIME, for every command that compares the two: the
// keeper's cross-timestamped read where it exports qvkrmtk_getCrossTimestamp, else its
// qvkrmtk_getTime between two CLOCK_REALTIME reads of qvtk's own.
#ifndef QVTK_CROSS_READ_H
#define QVTK_CROSS_READ_H

#include <stddef.h>
#include <stdint.h>

#include <array>

#include "output.h"
#include "qvkrmtk_exports.h"
#include "sampling.h"

namespace qvtk {

// The method of a reading that qvtk bracketed itself; a keeper's own are qvkrmtk_CrossTimestampMethod.
constexpr int32_t hostBracketMethod = 0;

// One reading; false (with the keeper's status raised) when the keeper's read failed. *reading is
// written only on success.
bool readAcrossRealtime(const qvkrmtk::Exports& exports, qverr_StatusRecord* status,
                        qvkrmtk_CrossTimestamp* reading);

// qvkrmtk_getTime between two CLOCK_REALTIME reads: method hostBracketMethod, one sample.
bool bracketGetTime(qvkrmtk_GetTimeFn getTime, qverr_StatusRecord* status, qvkrmtk_CrossTimestamp* reading);

// Whether method is one of qvkrmtk_CrossTimestampMethod, as a keeper must answer.
bool isKeeperMethod(int32_t method);

// The method's name in the text form ("PTP_SYS_OFFSET_EXTENDED") and its key in JSON
// ("sysOffsetExtended"); "unknown" for any other value.
const char* methodText(int32_t method);
const char* methodKey(int32_t method);

// Methods are numbered from hostBracketMethod on: below methodCount, a method is an index.
constexpr int32_t methodCount = qvkrmtk_crossTimestampBracket + 1;

// How many readings of a run each method answered.
class MethodTally {
public:
    void add(int32_t method);
    // The method of the last reading added (hostBracketMethod before any).
    int32_t last() const { return last_; }
    // "method", the last reading's; and where more than one answered, "methods" with the count of
    // each, in the order of their numbers (unknown ones last).
    void write(Output& out) const;

private:
    std::array<size_t, methodCount + 1> counts_ = {}; // the last for unknown methods
    int32_t last_ = hostBracketMethod;
};

// One reading through readAcrossRealtime, added to series and methods; false (with the keeper's
// status raised) when the keeper's read failed.
bool sampleAcrossRealtime(const qvkrmtk::Exports& exports, qverr_StatusRecord* status, SampleSeries& series,
                          MethodTally& methods);

// The keeper call that readAcrossRealtime makes, for a failure's message.
const char* acrossRealtimeCall(const qvkrmtk::Exports& exports);

} // namespace qvtk

#endif
