// Status-record helpers shared by the unit tests of the core.
#ifndef QVTEST_STATUS_TEXT_H
#define QVTEST_STATUS_TEXT_H

#include <string>

#include "qverr/status.h"

namespace qvtest {

// The record's error-data document, or "<none>" without a buffer.
inline std::string documentOf(const qverr_StatusRecord& record) {
    return record.jsonBuffer != nullptr ? std::string(record.jsonBuffer) : std::string("<none>");
}

} // namespace qvtest

#endif
