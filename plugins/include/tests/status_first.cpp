// The core's status header first, then the interface header: one record type, the same for C.
#include "qverr/status.h"
#include "qvkrmtk.h"

#include <cstddef>
#include <gtest/gtest.h>

#include "header_c_check.h"

namespace {

// Both arrays hold their entries in the same order, so the index printed on a failure tells which
// property differs: entry 3, for instance, is the offset of capacity.
TEST(InterfaceHeader, CSeesTheStatusRecordLikeCpp) {
    const size_t cpp[qvkrmtkCStatusLayoutSize] = {
        sizeof(qverr_StatusRecord),
        alignof(qverr_StatusRecord),
        offsetof(qverr_StatusRecord, code),
        offsetof(qverr_StatusRecord, capacity),
        offsetof(qverr_StatusRecord, reallocJson),
        offsetof(qverr_StatusRecord, jsonBuffer),
    };
    for (int i = 0; i < qvkrmtkCStatusLayoutSize; ++i) {
        EXPECT_EQ(qvkrmtkCStatusLayout[i], cpp[i]) << "layout entry " << i;
    }
}

TEST(InterfaceHeader, CHooksHoldTheLibcFunctions) {
    EXPECT_EQ(qvkrmtkCHooksAreLibc(), 1);
}

// The macro is read here by the C++ compiler, while the function returns what the C compiler saw,
// so both views are held to the same number.
TEST(InterfaceHeader, VersionIsThree) {
    EXPECT_EQ(QVKRMTK_API_VERSION, 3);
    EXPECT_EQ(qvkrmtkCApiVersion(), 3);
}

} // namespace
