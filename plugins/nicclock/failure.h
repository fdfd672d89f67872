// Failure reports of the NIC clock keeper: the status code and the keeper's error data, and the
// log line of a failed call.
#ifndef NICCLOCK_FAILURE_H
#define NICCLOCK_FAILURE_H

#include <stdint.h>

#include "qverr/status.h"

namespace nicclock {

// Raises the status to code by the precedence rule. Only when the code was taken, appends
// "file", "line", "component" and an empty "nicclock_debug" object to its error data, with the
// room for the whole document reserved first, so that the daemon's buffer grows at most once.
void reportFailure(qverr_StatusRecord* status, int32_t code, const char* file, int32_t line);

// Length of the error-data document that reportFailure writes for file and line.
uint32_t errorDataLength(const char* file, int32_t line);

// Logs format at priority, its two conversions filled with errno and its text as they stand.
void logErrno(int priority, const char* format);

} // namespace nicclock

// Reports a failure with the source position of the reporting statement.
#define NICCLOCK_REPORT(status, code) ::nicclock::reportFailure((status), (code), __FILE__, __LINE__)

#endif
