// The bridge between status records and fixed-size records, and the checked array allocation that
// reports through it.
#include "qvapal/bridge.h"
#include "qvapal/protons/cppNewDelete/memoryAllocation.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "qverr/error_data.h"
#include "qverr/scoped_status.h"
#include "raise_sites.h"
#include "status_text.h"

namespace {

using qvtest::documentOf;

qvapal_FixedStatus garbageRecord() {
    qvapal_FixedStatus record;
    memset(&record, 0x5A, sizeof record);
    return record;
}

void writeDocument(qverr_StatusRecord* status, const char* component, const char* file, int32_t line) {
    const qverr_Grower grower{qverr_growErrorData, status};
    char* at = qverr_beginErrorData(status, 2);
    at = qverr_appendString(at, "error_constant", "qvapalerr_osFault", &grower);
    at = qverr_appendString(at, "file", file, &grower);
    at = qverr_appendInt(at, "line", line, &grower);
    qverr_appendString(at, "component", component, &grower);
}

TEST(Bridge, ToFixedFromSuccessGivesEmptyFullSizeRecord) {
    qverr::LocalStatus status;
    ASSERT_NE(qverr_setJson(&status, "{\"component\":\"x\",\"file\":\"y\",\"line\":3}"), nullptr);
    qvapal_FixedStatus fixed = garbageRecord();
    qverr_toFixedStatus(&status, &fixed);
    EXPECT_EQ(fixed.structSize, sizeof(qvapal_FixedStatus));
    EXPECT_EQ(fixed.code, 0);
    EXPECT_STREQ(fixed.component, "");
    EXPECT_STREQ(fixed.file, "");
    EXPECT_EQ(fixed.line, 0u);
    EXPECT_EQ(fixed.cleared, 0u);
}

TEST(Bridge, ToFixedCarriesCodeAndOrigin) {
    qverr::LocalStatus status;
    ASSERT_TRUE(qverr_raise(&status, -52008));
    writeDocument(&status, "pulsorloc", "common/qvsysq/stdpath_util.cpp", 88);
    qvapal_FixedStatus fixed = garbageRecord();
    qverr_toFixedStatus(&status, &fixed);
    EXPECT_EQ(fixed.code, -52008);
    EXPECT_STREQ(fixed.component, "pulsorloc");
    EXPECT_STREQ(fixed.file, "common/qvsysq/stdpath_util.cpp");
    EXPECT_EQ(fixed.line, 88u);
    EXPECT_EQ(fixed.cleared, 0u);
}

TEST(Bridge, ToFixedKeepsTheEndsOfLongComponentAndFile) {
    qverr::LocalStatus status;
    ASSERT_TRUE(qverr_raise(&status, -1));
    const std::string file = std::string(30, 'd') + "/" + std::string(99, 'f');
    writeDocument(&status, "abcdefghijkl", file.c_str(), 1);
    qvapal_FixedStatus fixed = garbageRecord();
    qverr_toFixedStatus(&status, &fixed);
    EXPECT_STREQ(fixed.component, "defghijkl");
    EXPECT_EQ(std::string(fixed.file), file.substr(file.size() - 100));
}

TEST(Bridge, ToFixedDecodesEscapedMembers) {
    qverr::LocalStatus status;
    ASSERT_TRUE(qverr_raise(&status, -1));
    writeDocument(&status, "a\"b", "dir\\x.cpp", 1);
    qvapal_FixedStatus fixed = garbageRecord();
    qverr_toFixedStatus(&status, &fixed);
    EXPECT_STREQ(fixed.component, "a\"b");
    EXPECT_STREQ(fixed.file, "dir\\x.cpp");
}

TEST(Bridge, ToFixedWithoutDocumentOrMembersCarriesCodeOnly) {
    qverr::LocalStatus status;
    ASSERT_TRUE(qverr_raise(&status, -52006));
    qvapal_FixedStatus fixed = garbageRecord();
    qverr_toFixedStatus(&status, &fixed);
    EXPECT_EQ(fixed.code, -52006);
    EXPECT_STREQ(fixed.component, "");
    EXPECT_STREQ(fixed.file, "");
    EXPECT_EQ(fixed.line, 0u);

    ASSERT_NE(qverr_setJson(&status, "{\"other\":1}"), nullptr);
    fixed = garbageRecord();
    qverr_toFixedStatus(&status, &fixed);
    EXPECT_EQ(fixed.code, -52006);
    EXPECT_STREQ(fixed.file, "");
    EXPECT_EQ(fixed.line, 0u);
}

TEST(Bridge, FromFixedWritesFileLineAndComponent) {
    qvapal_FixedStatus fixed = garbageRecord();
    fixed.structSize = sizeof fixed;
    fixed.code = 0;
    ASSERT_TRUE(qvapal_raise(&fixed, -52000, "nicclock", "common/a\"b.cpp", 12));
    qverr::LocalStatus status;
    qverr_fromFixedStatus(&fixed, &status);
    EXPECT_EQ(status.code, -52000);
    EXPECT_EQ(documentOf(status), "{\"file\":\"common/a\\\"b.cpp\",\"line\":12,\"component\":\"nicclock\"}");
}

TEST(Bridge, FromFixedLeavesOutEmptyFields) {
    qvapal_FixedStatus fixed = garbageRecord();
    fixed.structSize = sizeof fixed;
    fixed.code = 0;
    ASSERT_TRUE(qvapal_raise(&fixed, -1, "", "f.cpp", 3));
    qverr::LocalStatus status;
    qverr_fromFixedStatus(&fixed, &status);
    EXPECT_EQ(documentOf(status), "{\"file\":\"f.cpp\",\"line\":3}");

    fixed.code = 0;
    ASSERT_TRUE(qvapal_raise(&fixed, -1, "sysclock", "", 3));
    qverr::LocalStatus second;
    qverr_fromFixedStatus(&fixed, &second);
    EXPECT_EQ(documentOf(second), "{\"component\":\"sysclock\"}");
}

TEST(Bridge, FromFixedSmallRecordRaisesCodeWithoutMembers) {
    qvapal_FixedStatus fixed = garbageRecord();
    fixed.structSize = 2 * sizeof(uintptr_t);
    fixed.code = -52000;
    qverr::LocalStatus status;
    qverr_fromFixedStatus(&fixed, &status);
    EXPECT_EQ(status.code, -52000);
    EXPECT_EQ(status.jsonBuffer, nullptr);

    qverr::LocalStatus withDocument;
    ASSERT_NE(qverr_setJson(&withDocument, "{\"old\":1}"), nullptr);
    qverr_fromFixedStatus(&fixed, &withDocument);
    EXPECT_EQ(withDocument.code, -52000);
    EXPECT_EQ(documentOf(withDocument), "{}");
}

TEST(Bridge, FromFixedDoesNothingForSuccessOrWhenCodeIsNotTaken) {
    qvapal_FixedStatus fixed = garbageRecord();
    fixed.structSize = sizeof fixed;
    fixed.code = 0;
    qverr::LocalStatus status;
    qverr_fromFixedStatus(&fixed, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.jsonBuffer, nullptr);

    ASSERT_TRUE(qvapal_raise(&fixed, -52000, "c", "f", 1));
    ASSERT_TRUE(qverr_raise(&status, -3));
    ASSERT_NE(qverr_setJson(&status, "{\"first\":1}"), nullptr);
    qverr_fromFixedStatus(&fixed, &status);
    EXPECT_EQ(status.code, -3);
    EXPECT_EQ(documentOf(status), "{\"first\":1}");
}

TEST(Bridge, RoundTripOfAnErrorKeepsItsOrigin) {
    qverr::LocalStatus status;
    ASSERT_TRUE(qverr_raise(&status, -52005));
    writeDocument(&status, "unittest", "common/x/y.cpp", 41);
    qvapal_FixedStatus fixed;
    qverr_toFixedStatus(&status, &fixed);
    qverr::LocalStatus back;
    qverr_fromFixedStatus(&fixed, &back);
    EXPECT_EQ(back.code, -52005);
    EXPECT_EQ(documentOf(back), "{\"file\":\"common/x/y.cpp\",\"line\":41,\"component\":\"unittest\"}");
}

TEST(NewArray, GivesArrayAndLeavesRecordAlone) {
    qverr::LocalStatus status;
    qvapal_FixedStatus fixed;
    qverr_toFixedStatus(&status, &fixed);
    unsigned char* array = qvapal_newArray(64, &fixed);
    ASSERT_NE(array, nullptr);
    memset(array, 1, 64);
    delete[] array;
    EXPECT_EQ(fixed.code, 0);
    qverr_fromFixedStatus(&fixed, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.jsonBuffer, nullptr);
}

TEST(NewArray, RecordHoldingErrorGivesNull) {
    qvapal_FixedStatus fixed = garbageRecord();
    fixed.structSize = sizeof fixed;
    fixed.code = -5;
    const qvapal_FixedStatus before = fixed;
    EXPECT_EQ(qvapal_newArray(16, &fixed), nullptr);
    EXPECT_EQ(memcmp(&fixed, &before, sizeof fixed), 0);
}

TEST(NewArray, FailureRaisesMemoryFullWithItsSourceThroughTheBridge) {
    const char* const allocatorFile = "common/qvapal/protons/cppNewDelete/memoryAllocation.cpp";
    qverr::LocalStatus status;
    qvapal_FixedStatus fixed;
    qverr_toFixedStatus(&status, &fixed);
    EXPECT_EQ(qvapal_newArray(SIZE_MAX, &fixed), nullptr);
    EXPECT_EQ(fixed.code, -52000);
    EXPECT_STREQ(fixed.component, "unittest");
    EXPECT_STREQ(fixed.file, allocatorFile);
    const int siteLine = qvtest::markedSiteLine(allocatorFile, {"qvapalerr_memoryFull"});
    ASSERT_NE(siteLine, 0) << "no single memory-full site in " << allocatorFile;
    EXPECT_EQ(fixed.line, uintptr_t(siteLine));
    EXPECT_EQ(fixed.cleared, 0u);

    qverr_fromFixedStatus(&fixed, &status);
    EXPECT_EQ(status.code, -52000);
    EXPECT_EQ(documentOf(status), std::string("{\"file\":\"") + allocatorFile + "\",\"line\":" +
                                      std::to_string(fixed.line) + ",\"component\":\"unittest\"}");
}

} // namespace
