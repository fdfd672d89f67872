#include "failure.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "jsonz/writer.h"
#include "qverr/component.h"
#include "qverr/error_data.h"

namespace nicclock {
namespace {

const char debugObject[] = "nicclock_debug";

// Bytes of one member: quoted name, colon and the value's own length.
uint32_t memberLength(const char* name, uint32_t valueLength) {
    return jsonz_escapedLength(name) + 3 + valueLength;
}

uint32_t quotedLength(const char* text) {
    return jsonz_escapedLength(text) + 2;
}

uint32_t decimalLength(int32_t value) {
    char digits[16];
    return static_cast<uint32_t>(snprintf(digits, sizeof digits, "%i", value));
}

} // namespace

uint32_t errorDataLength(const char* file, int32_t line) {
    // "{" and "}", the four members and the three commas between them.
    return 2 + memberLength("file", quotedLength(file)) + 1 + memberLength("line", decimalLength(line)) + 1 +
           memberLength("component", quotedLength(qverr_componentName)) + 1 + memberLength(debugObject, 2);
}

void reportFailure(qverr_StatusRecord* status, int32_t code, const char* file, int32_t line) {
    if (!qverr_raise(status, code)) {
        return;
    }
    char* at = qverr_beginErrorData(status, errorDataLength(file, line));
    // Reserved in full, so the members are appended without growth.
    at = qverr_appendStandardMembers(at, file, line, nullptr);
    jsonz_addObject(at, debugObject);
}

void logErrno(int priority, const char* format) {
    int err = errno;
    syslog(priority, format, err, strerror(err));
}

} // namespace nicclock
