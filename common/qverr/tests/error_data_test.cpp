// Error data: the insertion point at the document's end, appending with growth by doubling, the
// members that a refused growth leaves, nesting, escaping and number widths.
#include "qverr/error_data.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "foreign_heap.h"
#include "jsonz/reader.h"
#include "jsonz/writer.h"
#include "qverr/platform.h"
#include "qverr/scoped_status.h"
#include "status_text.h"

namespace {

using qverr_test::ForeignHeap;
using qverr_test::hasBufferLayout;
using qvtest::documentOf;

// The default function, with the sizes it was asked for and the capacities it produced.
struct GrowthLog {
    static std::vector<uint32_t> asked;
    static std::vector<uint32_t> capacities;
    static bool realloc(qverr_StatusRecord* record, uint32_t newSize) {
        if (newSize) {
            asked.push_back(newSize);
        }
        const bool ok = qverr_defaultRealloc(record, newSize);
        if (newSize) {
            capacities.push_back(record->capacity);
        }
        return ok;
    }
};
std::vector<uint32_t> GrowthLog::asked;
std::vector<uint32_t> GrowthLog::capacities;

class ErrorData : public ::testing::Test {
protected:
    void SetUp() override {
        ForeignHeap::reset();
        GrowthLog::asked.clear();
        GrowthLog::capacities.clear();
    }
    void TearDown() override {
        EXPECT_EQ(ForeignHeap::liveBuffers(), 0u);
        EXPECT_TRUE(ForeignHeap::misuse().empty());
    }
};

// The raw text of the string member `name` at the top level of the document.
std::string stringMember(const char* document, const char* name) {
    size_t length = 0;
    const char* end = nullptr;
    const char* raw = jsonz_getString(jsonz_findMember(document, name), nullptr, &length, &end);
    return end ? std::string(raw, length) : std::string("(missing)");
}

bool parsesAsObject(const char* document) {
    jsonz_Value value;
    const char* end = jsonz_parse(document, &value);
    return end && value.type == jsonz_typeObject && *end == '\0';
}

TEST_F(ErrorData, BeginGivesClosingBraceOfFreshDocument) {
    qverr::LocalStatus record;
    char* at = qverr_beginErrorData(&record, 2);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at, record.jsonBuffer + 1);
    EXPECT_EQ(record.capacity, 512u);
    EXPECT_EQ(documentOf(record), "{}");
}

TEST_F(ErrorData, BeginFindsEndOfExistingDocument) {
    qverr::LocalStatus record;
    ASSERT_NE(qverr_setJson(&record, "{\"a\":{\"b\":[1,2]}}"), nullptr);
    char* at = qverr_beginErrorData(&record, 2);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at - record.jsonBuffer, ptrdiff_t(strlen(record.jsonBuffer) - 1));
    char* next = qverr_appendInt(at, "c", 3, nullptr);
    EXPECT_EQ(next, record.jsonBuffer + strlen(record.jsonBuffer) - 1);
    EXPECT_EQ(documentOf(record), "{\"a\":{\"b\":[1,2]},\"c\":3}");
}

TEST_F(ErrorData, BeginReservesRoomBeyondTheText) {
    qverr_StatusRecord record;
    ForeignHeap::init(&record);
    ASSERT_NE(qverr_beginErrorData(&record, 100), nullptr);
    ASSERT_EQ(ForeignHeap::calls().size(), 1u);
    EXPECT_EQ(ForeignHeap::calls()[0].size, 102u);
    // A reservation already covered asks nothing more.
    ASSERT_NE(qverr_beginErrorData(&record, 100), nullptr);
    EXPECT_EQ(ForeignHeap::calls().size(), 1u);
    qverr_release(&record);
}

TEST_F(ErrorData, BeginGivesNullForOverlargeReservationInvalidDocumentOrRefusedGrowth) {
    qverr::LocalStatus record;
    EXPECT_EQ(qverr_beginErrorData(&record, 0x7FFFFFFE), nullptr);
    EXPECT_EQ(record.jsonBuffer, nullptr);

    for (const char* text : {"5", "{\"a\":}", "\"s\""}) {
        ASSERT_NE(qverr_setJson(&record, text), nullptr);
        EXPECT_EQ(qverr_beginErrorData(&record, 2), nullptr) << text;
    }
    ASSERT_NE(qverr_setJson(&record, "[1]"), nullptr);
    EXPECT_EQ(qverr_beginErrorData(&record, 2), record.jsonBuffer + 2);

    qverr_StatusRecord refusing;
    ForeignHeap::init(&refusing);
    ForeignHeap::refuseAbove(0);
    EXPECT_EQ(qverr_beginErrorData(&refusing, 2), nullptr);
    EXPECT_EQ(refusing.jsonBuffer, nullptr);
}

// A zero-initialised record (an owner that gave no reallocation function) has no room to grow:
// error data is skipped, as after a refused growth, instead of a call through a null pointer.
// Room that the record already has is still used.
TEST_F(ErrorData, WithoutReallocationFunctionOnlyExistingRoomIsUsed) {
    qverr_StatusRecord bare;
    memset(&bare, 0, sizeof bare);
    EXPECT_EQ(qverr_beginErrorData(&bare, 2), nullptr);
    EXPECT_EQ(bare.jsonBuffer, nullptr);
    EXPECT_EQ(bare.capacity, 0u);

    char buffer[16];
    qverr_StatusRecord fixed;
    memset(&fixed, 0, sizeof fixed);
    fixed.jsonBuffer = buffer;
    fixed.capacity = sizeof buffer;
    jsonz_initBuffer(buffer, sizeof buffer, "{}");
    const qverr_Grower grower{qverr_growErrorData, &fixed};
    char* at = qverr_beginErrorData(&fixed, 8);
    ASSERT_EQ(at, buffer + 1);
    at = qverr_appendString(at, "a", "b", &grower);
    EXPECT_NE(at, nullptr);
    EXPECT_EQ(qverr_appendString(at, "long", "does not fit", &grower), nullptr);
    EXPECT_EQ(documentOf(fixed), "{\"a\":\"b\"}");
    EXPECT_EQ(qverr_beginErrorData(&fixed, sizeof buffer), nullptr);
    EXPECT_EQ(fixed.jsonBuffer, buffer);
    EXPECT_EQ(fixed.capacity, sizeof buffer);
}

TEST_F(ErrorData, LongMemberDoublesBufferUntilItFits) {
    qverr_StatusRecord record;
    qverr_initStatus(&record);
    record.reallocJson = GrowthLog::realloc;
    const qverr_Grower grower{qverr_growErrorData, &record};
    const std::string longText(1500, 'x');

    char* at = qverr_beginErrorData(&record, 2);
    at = qverr_appendString(at, "error_constant", "qvapalerr_osFault", &grower);
    at = qverr_appendString(at, "long", longText.c_str(), &grower);
    at = qverr_appendInt(at, "after", 7, &grower);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(*at, '}');
    EXPECT_EQ(at, record.jsonBuffer + strlen(record.jsonBuffer) - 1);

    EXPECT_EQ(GrowthLog::asked, (std::vector<uint32_t>{4, 1022, 2046}));
    EXPECT_EQ(GrowthLog::capacities, (std::vector<uint32_t>{512, 1024, 2048}));
    EXPECT_TRUE(hasBufferLayout(record));
    ASSERT_TRUE(parsesAsObject(record.jsonBuffer));
    EXPECT_EQ(stringMember(record.jsonBuffer, "error_constant"), "qvapalerr_osFault");
    EXPECT_EQ(stringMember(record.jsonBuffer, "long"), longText);
    EXPECT_EQ(jsonz_getInt(jsonz_findMember(record.jsonBuffer, "after"), 0, nullptr), 7);
    qverr_release(&record);
}

TEST_F(ErrorData, GrowthInsideNestedObjectKeepsInsertionPointInPlace) {
    qverr::LocalStatus record;
    const qverr_Grower grower{qverr_growErrorData, &record};
    const std::string longText(700, 'y');

    char* at = qverr_beginErrorData(&record, 2);
    at = qverr_openObject(at, "outer", &grower);
    at = qverr_appendString(at, "long", longText.c_str(), &grower);
    at = qverr_appendInt(at, "inner", 1, &grower);
    at = qverr_closeObject(at);
    at = qverr_appendInt(at, "next", 2, &grower);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(record.capacity, 1024u);
    EXPECT_EQ(documentOf(record), "{\"outer\":{\"long\":\"" + longText + "\",\"inner\":1},\"next\":2}");
    EXPECT_TRUE(hasBufferLayout(record));
}

TEST_F(ErrorData, RefusedGrowthLeavesValidDocumentWithWhatFitted) {
    qverr_StatusRecord record;
    ForeignHeap::init(&record);
    // Room for "{}" and the first member only: 41 characters, NUL and end marker.
    ASSERT_TRUE(ForeignHeap::realloc(&record, 44));
    ForeignHeap::reset();
    ForeignHeap::refuseAbove(44);
    const qverr_Grower grower{qverr_growErrorData, &record};
    record.code = -52000;

    char* at = qverr_beginErrorData(&record, 2);
    ASSERT_NE(at, nullptr);
    at = qverr_appendString(at, "error_constant", "qvapalerr_memoryFull", &grower);
    ASSERT_NE(at, nullptr);
    at = qverr_appendStandardMembers(at, "common/x.cpp", 12, &grower);
    EXPECT_EQ(at, nullptr);
    EXPECT_EQ(qverr_openObject(at, "later", &grower), nullptr);

    EXPECT_EQ(documentOf(record), "{\"error_constant\":\"qvapalerr_memoryFull\"}");
    EXPECT_TRUE(parsesAsObject(record.jsonBuffer));
    EXPECT_TRUE(hasBufferLayout(record));
    EXPECT_EQ(record.capacity, 44u);
    EXPECT_EQ(record.code, -52000);
    // The one refused growth asked for the doubled buffer.
    ASSERT_EQ(ForeignHeap::calls().size(), 1u);
    EXPECT_EQ(ForeignHeap::calls()[0].size, 86u);
    qverr_release(&record);
}

TEST_F(ErrorData, WithoutGrowFunctionFullBufferEndsChain) {
    qverr_StatusRecord record;
    ForeignHeap::init(&record);
    ASSERT_TRUE(ForeignHeap::realloc(&record, 12));
    const qverr_Grower noGrowth{nullptr, &record};
    char* at = qverr_beginErrorData(&record, 2);
    at = qverr_appendInt(at, "a", 1, &noGrowth); // {"a":1}: 7 of 10 characters
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(qverr_appendInt(at, "b", 2, &noGrowth), nullptr);
    EXPECT_EQ(documentOf(record), "{\"a\":1}");
    EXPECT_TRUE(hasBufferLayout(record));
    EXPECT_EQ(ForeignHeap::calls().size(), 1u);
    qverr_release(&record);
}

int growCalls = 0;
char* countingGrow(char* at, qverr_StatusRecord*) {
    ++growCalls;
    return at;
}

TEST_F(ErrorData, ChainFromNullInsertionPointWritesNothing) {
    qverr::LocalStatus record;
    ASSERT_NE(qverr_setJson(&record, "{\"keep\":1}"), nullptr);
    const qverr_Grower grower{countingGrow, &record};
    growCalls = 0;

    char* at = nullptr;
    EXPECT_EQ(qverr_appendString(at, "s", "t", &grower), nullptr);
    EXPECT_EQ(qverr_appendInt(at, "i", 1, &grower), nullptr);
    EXPECT_EQ(qverr_appendSize(at, "n", 1, &grower), nullptr);
    EXPECT_EQ(qverr_openObject(at, "o", &grower), nullptr);
    EXPECT_EQ(qverr_closeObject(at), nullptr);
    EXPECT_EQ(qverr_appendStandardMembers(at, "f", 1, &grower), nullptr);
    EXPECT_EQ(growCalls, 0);
    EXPECT_EQ(documentOf(record), "{\"keep\":1}");
}

TEST_F(ErrorData, OpenThenCloseLeavesEmptyObjectAndNextMemberFollowsIt) {
    qverr::LocalStatus record;
    const qverr_Grower grower{qverr_growErrorData, &record};
    char* at = qverr_beginErrorData(&record, 2);
    char* inside = qverr_openObject(at, "a", &grower);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(*inside, '}');
    EXPECT_EQ(inside[-1], '{');
    at = qverr_closeObject(inside);
    EXPECT_EQ(at, inside + 1);
    at = qverr_appendInt(at, "b", 1, &grower);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(documentOf(record), "{\"a\":{},\"b\":1}");
}

TEST_F(ErrorData, NamesAndTextsWithQuoteAndBackslashAreEscaped) {
    qverr::LocalStatus record;
    const qverr_Grower grower{qverr_growErrorData, &record};
    char* at = qverr_beginErrorData(&record, 2);
    at = qverr_appendString(at, "na\"me\\", "va\\l\"ue", &grower);
    at = qverr_openObject(at, "o\"", &grower);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(documentOf(record), R"({"na\"me\\":"va\\l\"ue","o\"":{}})");
    EXPECT_EQ(stringMember(record.jsonBuffer, "na\"me\\"), R"(va\\l\"ue)");
}

TEST_F(ErrorData, StandardMembersNameFileLineAndComponentInOrder) {
    qverr::LocalStatus record;
    const qverr_Grower grower{qverr_growErrorData, &record};
    char* at = qverr_beginErrorData(&record, 2);
    at = qverr_appendString(at, "error_constant", "qvapalerr_invalidParameter", &grower);
    at = qverr_appendStandardMembers(at, "common/m/f.cpp", -3, &grower);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(documentOf(record),
              "{\"error_constant\":\"qvapalerr_invalidParameter\",\"file\":\"common/m/f.cpp\","
              "\"line\":-3,\"component\":\"unittest\"}");
}

TEST_F(ErrorData, SizeMembersAreWrittenInFullAtPointerWidth) {
    qverr::LocalStatus record;
    const qverr_Grower grower{qverr_growErrorData, &record};
    char* at = qverr_beginErrorData(&record, 2);
    at = qverr_appendSize(at, "max32", UINT32_MAX, &grower);
    at = qverr_appendSize(at, "max", UINTPTR_MAX, &grower);
#if QV_WORD_BITS == 64
    at = qverr_appendSize(at, "big", uintptr_t(5000000000ull), &grower);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(documentOf(record), "{\"max32\":4294967295,\"max\":18446744073709551615,\"big\":5000000000}");
#else
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(documentOf(record), "{\"max32\":4294967295,\"max\":4294967295}");
#endif
}

TEST_F(ErrorData, SecondErrorWritesNothingOverFirstDocument) {
    qverr::LocalStatus record;
    const qverr_Grower grower{qverr_growErrorData, &record};
    ASSERT_TRUE(qverr_raise(&record, -52006));
    qverr_appendString(qverr_beginErrorData(&record, 2), "first", "yes", &grower);
    // A raise site writes only when its code was taken.
    if (qverr_raise(&record, -52008)) {
        qverr_appendString(qverr_beginErrorData(&record, 2), "second", "yes", &grower);
    }
    EXPECT_EQ(record.code, -52006);
    EXPECT_EQ(documentOf(record), "{\"first\":\"yes\"}");
}

} // namespace
