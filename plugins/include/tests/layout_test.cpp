// The daemon compiles against qvkrmtk.h, the keepers against the core's status header: both
// definitions of the status record must describe the same memory. Each header is read into its own
// namespace here (with the shared guard lifted in between) so that both definitions can be compared;
// the system headers they include come first, so that their guards keep them out of the namespaces.
#include <cstddef>
#include <stdbool.h>
#include <stdint.h>
#include <sys/timex.h>
#include <sys/types.h>
#include <time.h>
#include <type_traits>

namespace interfaceView {
#include "qvkrmtk.h"
} // namespace interfaceView

#undef QVERR_STATUS_RECORD_DEFINED

namespace coreView {
#include "qverr/status.h"
} // namespace coreView

#include <gtest/gtest.h>

namespace {

using InterfaceRecord = interfaceView::qverr_StatusRecord;
using CoreRecord = coreView::qverr_StatusRecord;

static_assert(sizeof(InterfaceRecord) == sizeof(CoreRecord));
static_assert(alignof(InterfaceRecord) == alignof(CoreRecord));
static_assert(offsetof(InterfaceRecord, code) == offsetof(CoreRecord, code));
static_assert(offsetof(InterfaceRecord, capacity) == offsetof(CoreRecord, capacity));
static_assert(offsetof(InterfaceRecord, reallocJson) == offsetof(CoreRecord, reallocJson));
static_assert(offsetof(InterfaceRecord, jsonBuffer) == offsetof(CoreRecord, jsonBuffer));
static_assert(std::is_same_v<decltype(InterfaceRecord::code), decltype(CoreRecord::code)>);
static_assert(std::is_same_v<decltype(InterfaceRecord::capacity), decltype(CoreRecord::capacity)>);
static_assert(std::is_same_v<decltype(InterfaceRecord::jsonBuffer), decltype(CoreRecord::jsonBuffer)>);
static_assert(std::is_same_v<decltype(InterfaceRecord::code), int32_t>);
static_assert(std::is_same_v<decltype(InterfaceRecord::capacity), uint32_t>);
static_assert(std::is_same_v<interfaceView::qverr_ReallocFn, bool (*)(InterfaceRecord*, uint32_t)>);
static_assert(std::is_same_v<coreView::qverr_ReallocFn, bool (*)(CoreRecord*, uint32_t)>);
static_assert(std::is_standard_layout_v<InterfaceRecord> && std::is_trivial_v<InterfaceRecord>);

TEST(InterfaceHeader, StatusRecordFieldsFollowInDeclaredOrder) {
    EXPECT_EQ(offsetof(InterfaceRecord, code), 0u);
    EXPECT_EQ(offsetof(InterfaceRecord, capacity), 4u);
    EXPECT_EQ(offsetof(InterfaceRecord, reallocJson), 8u);
    EXPECT_EQ(offsetof(InterfaceRecord, jsonBuffer), 8u + sizeof(void*));
    EXPECT_EQ(sizeof(InterfaceRecord), 8u + 2 * sizeof(void*));
}

// The cross-timestamped reading has one layout on every target, 32-bit ARM included, so that a host
// and a keeper built apart agree on it.
TEST(InterfaceHeader, CrossTimestampHasOneLayoutEverywhere) {
    using Reading = interfaceView::qvkrmtk_CrossTimestamp;
    EXPECT_EQ(offsetof(Reading, before), 0u);
    EXPECT_EQ(offsetof(Reading, time), 8u);
    EXPECT_EQ(offsetof(Reading, after), 16u);
    EXPECT_EQ(offsetof(Reading, method), 24u);
    EXPECT_EQ(offsetof(Reading, samples), 28u);
    EXPECT_EQ(sizeof(Reading), 32u);
    EXPECT_EQ(alignof(Reading), alignof(int64_t));
}

} // namespace
