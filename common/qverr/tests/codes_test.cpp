// The table of status codes: each code's value, its name, its "error_constant", and the error data
// that begins for it.
#include "qverr/codes.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "qverr/error_data.h"
#include "qverr/scoped_status.h"

// codes_c_check.c: qverr_codeName called from a C translation unit.
extern "C" const char* qverr_test_codeNameFromC(int32_t code);

namespace {

struct CodeCase {
    int32_t enumerator;
    int32_t code;
    const char* name;
    const char* errorConstant; // null: the code has no name in error data
};

// The catalogue, written out literally.
const CodeCase catalogue[] = {
    {qverr_codeKeeperFailed, -1, "qverr_codeKeeperFailed", nullptr},
    {qvapalerr_memoryFull, -52000, "qvapalerr_memoryFull", "qvapalerr_memoryFull"},
    {qverr_codeNoPhc, -52002, "qverr_codeNoPhc", nullptr},
    {qvapalerr_invalidParameter, -52005, "qvapalerr_invalidParameter", "qvapalerr_invalidParameter"},
    {qvapalerr_resourceNotFound, -52006, "qvapalerr_resourceNotFound", "qvapalerr_resourceNotFound"},
    {qvapalerr_osFault, -52008, "qvapalerr_osFault", "qvapalerr_osFault"},
    {qverr_codePhcLookupFailed, -52024, "qverr_codePhcLookupFailed", nullptr},
};

std::string textOr(const char* text, const char* absent) {
    return text ? text : absent;
}

TEST(StatusCodes, EveryCodeHasItsValueAndName) {
    for (const CodeCase& c : catalogue) {
        EXPECT_EQ(c.enumerator, c.code) << c.name;
        EXPECT_EQ(textOr(qverr_codeName(c.code), "(null)"), c.name);
        EXPECT_EQ(textOr(qverr_errorConstant(c.code), "(null)"), textOr(c.errorConstant, "(null)")) << c.name;
    }
}

TEST(StatusCodes, NamesAreTheSameFromC) {
    EXPECT_EQ(textOr(qverr_test_codeNameFromC(-1), "(null)"), "qverr_codeKeeperFailed");
    EXPECT_EQ(textOr(qverr_test_codeNameFromC(-52005), "(null)"), "qvapalerr_invalidParameter");
    EXPECT_EQ(qverr_test_codeNameFromC(-2), nullptr);
}

TEST(StatusCodes, SuccessIsNamedAndHasNoErrorConstant) {
    EXPECT_EQ(textOr(qverr_codeName(0), "(null)"), "success");
    EXPECT_EQ(qverr_errorConstant(0), nullptr);
}

TEST(StatusCodes, CodesTheSystemNeverRaisesHaveNoName) {
    for (int32_t code : {-2, 1, 3, -52001, -52007, -52009, -52023, -52025, -1000000, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(qverr_codeName(code), nullptr) << code;
        EXPECT_EQ(qverr_errorConstant(code), nullptr) << code;
    }
}

TEST(StatusCodes, StandardErrorBeginsWithTheRaisedCodesOwnName) {
    for (const CodeCase& c : catalogue) {
        qverr::LocalStatus record;
        ASSERT_TRUE(qverr_raise(&record, c.code));
        const qverr_Grower grower{qverr_growErrorData, &record};
        char* at = qverr_beginStandardError(&grower, "common/m/f.cpp", 7);
        ASSERT_NE(at, nullptr) << c.name;
        at = qverr_appendInt(at, "detail", 1, &grower);
        ASSERT_NE(at, nullptr) << c.name;
        const std::string named =
            c.errorConstant ? std::string("\"error_constant\":\"") + c.errorConstant + "\"," : "";
        EXPECT_EQ(std::string(record.jsonBuffer),
                  "{" + named +
                      "\"file\":\"common/m/f.cpp\",\"line\":7,\"component\":\"unittest\",\"detail\":1}");
    }
}

TEST(StatusCodes, StandardErrorOfAnUnknownCodeCarriesNoName) {
    qverr::LocalStatus record;
    ASSERT_TRUE(qverr_raise(&record, -52001));
    const qverr_Grower grower{qverr_growErrorData, &record};
    ASSERT_NE(qverr_beginStandardError(&grower, "f.cpp", 1), nullptr);
    EXPECT_EQ(std::string(record.jsonBuffer), "{\"file\":\"f.cpp\",\"line\":1,\"component\":\"unittest\"}");
}

} // namespace
