// Small helpers shared by the qvsysq tests.
#ifndef QVSYSQ_TESTS_TEST_SUPPORT_H
#define QVSYSQ_TESTS_TEST_SUPPORT_H

#include <string>

#include "qverr/status.h"
#include "qvhtl/containers.h"

inline std::string textOf(const qvhtl::TextBuffer& buffer) {
    return buffer.data != nullptr ? std::string(buffer.data, buffer.length) : std::string();
}

// The record's error-data document, or "<none>" without a buffer.
inline std::string documentOf(const qverr_StatusRecord& status) {
    return status.jsonBuffer != nullptr ? std::string(status.jsonBuffer) : std::string("<none>");
}

#endif
