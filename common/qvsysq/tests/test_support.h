// Small helpers shared by the qvsysq tests.
#ifndef QVSYSQ_TESTS_TEST_SUPPORT_H
#define QVSYSQ_TESTS_TEST_SUPPORT_H

#include <string>

#include "qverr/status.h"
#include "qvhtl/containers.h"
#include "qvsysq/stdpath_table.h"
#include "status_text.h"

inline std::string textOf(const qvhtl::TextBuffer& buffer) {
    return buffer.data != nullptr ? std::string(buffer.data, buffer.length) : std::string();
}

inline std::string textOf(const StdPathText& text) {
    return std::string(text.data, text.length);
}

using qvtest::documentOf;

#endif
