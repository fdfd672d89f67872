// The pure parts of qvtk: the sample summary and the two output forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output.h"
#include "sampling.h"

namespace {

// With four samples there is no middle one. The offsets sort to -7, 3, 12, 40 and the lower of the
// two middle ones, 3, is the median; the delays 30, 31, 60, 90 give 31 likewise. The best offset
// belongs to the sample with the delay 30.
TEST(QvtkSampling, SummaryTakesLowerMedianAndTheOffsetOfTheFastestSample) {
    // keeperTime, offset, delay
    const std::vector<qvtk::Sample> samples = {
        {0, 40, 90, false}, {0, -7, 30, false}, {0, 12, 60, false}, {0, 3, 31, false}};
    const qvtk::SampleSummary summary = qvtk::summarise(samples);
    EXPECT_EQ(summary.offset.min, -7);
    EXPECT_EQ(summary.offset.median, 3);
    EXPECT_EQ(summary.offset.max, 40);
    EXPECT_EQ(summary.delay.min, 30);
    EXPECT_EQ(summary.delay.median, 31);
    EXPECT_EQ(summary.delay.max, 90);
    EXPECT_EQ(summary.bestOffset, -7);
    EXPECT_EQ(summary.bestDelay, 30);
}

TEST(QvtkSampling, BoundsOfTheOffsetAreTheReadAtEitherEndOfTheWindow) {
    // keeper 1000, window [100, 131]: midpoint 115, offset 885; read at 100 gives 900, at 131 869.
    EXPECT_EQ(qvtk::offsetIfReadAtStart(885, 31), 900);
    // The half of 31 rounds down to 15 for the start, which leaves 16 for the end: 885 - 16 = 869.
    // The two bounds are thus exactly one delay apart, until they saturate as below.
    EXPECT_EQ(qvtk::offsetIfReadAtEnd(885, 31), 869);
    EXPECT_EQ(qvtk::offsetIfReadAtStart(INT64_MAX - 1, 10), INT64_MAX);
    EXPECT_EQ(qvtk::offsetIfReadAtEnd(INT64_MIN + 1, 10), INT64_MIN);
}

// A keeper whose clock runs 1 s ahead of the system clock.
void aheadByOneSecond(int64_t* time, qverr_StatusRecord*) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    *time = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + 1000000000;
}

// Fails through the status and leaves the time unwritten.
void failingRead(int64_t*, qverr_StatusRecord* status) {
    status->code = -1;
}

// The keeper may be read anywhere in the window, so the offset can miss 1 s by half the delay; the
// extra 1 ns allows for the rounding of that half.
TEST(QvtkSampling, OffsetIsMeasuredAgainstTheMidpointOfTheBracket) {
    qvtk::Sample sample{};
    qverr_StatusRecord status = {0, 0, nullptr, nullptr};
    ASSERT_TRUE(qvtk::takeSample(&aheadByOneSecond, &status, &sample));
    EXPECT_GE(sample.delay, 0);
    EXPECT_LE(sample.offset, 1000000000 + sample.delay / 2 + 1);
    EXPECT_GE(sample.offset, 1000000000 - sample.delay / 2 - 1);
    // Kept to show that a failed read leaves the sample of the last good one alone.
    const qvtk::Sample before = sample;
    EXPECT_FALSE(qvtk::takeSample(&failingRead, &status, &sample));
    EXPECT_EQ(sample.offset, before.offset);
}

// Braces, commas and escaped quotes inside a string must not start a new line or change the depth,
// and an empty object stays on its line.
TEST(QvtkOutput, PrettyPrintingKeepsStringsAndEmptyContainersWhole) {
    EXPECT_EQ(qvtk::prettyJson(R"({"a":"x,{\"y\":[1]}","b":{},"c":[1,2]})", 0),
              "{\n  \"a\": \"x,{\\\"y\\\":[1]}\",\n  \"b\": {},\n  \"c\": [\n    1,\n    2\n  ]\n}");
}

// Members of an array are given nullptr for their name. A document that does not parse is kept as
// an escaped string, so the whole stays valid JSON, and line() adds nothing in this form.
TEST(QvtkOutput, JsonFormNestsAndEmbedsOnlyValidDocuments) {
    qvtk::Output out(true);
    out.text("name", "a\"b");
    out.number("time", INT64_MIN);
    out.beginArray("list");
    out.flag(nullptr, true);
    out.null(nullptr);
    out.end();
    out.beginObject("o");
    out.document("data", R"({"k":[1]})");
    out.document("broken", R"({"k":)");
    out.end();
    out.line("text form only");
    EXPECT_EQ(out.finish(), "{\"name\":\"a\\\"b\",\"time\":-9223372036854775808,\"list\":[true,null],"
                            "\"o\":{\"data\":{\"k\":[1]},\"broken\":\"{\\\"k\\\":\"}}\n");
}

// What the kit's reader accepts leniently but JSON does not (leading zeros, a sign or a point
// without digits, an exponent without digits, bytes that are no UTF-8) goes in as a string.
TEST(QvtkOutput, OnlyStrictJsonIsEmbeddedAsADocument) {
    struct Case {
        const char* data;
        bool embedded;
    };
    // Spaces around a document do no harm. "42" is valid JSON but neither an object nor an array,
    // so it goes in as a string. In the case with \xC3\x28, the first byte announces a second one
    // that 0x28 cannot be.
    const Case cases[] = {
        {R"({"a":[1,-0.5e+3,true,null,"\u00e9\n"],"b":{}})", true},
        {" [ ] ", true},
        {R"({"month":01})", false},
        {R"({"offset":-})", false},
        {R"({"ratio":1.})", false},
        {R"({"scale":1E+})", false},
        {R"({"a":1,})", false},
        {R"({"a":"\x"})", false},
        {"{\"a\":\"\t\"}", false}, // a raw control character inside a string
        {"{\"a\":\"\xC3\x28\"}", false},
        {R"({"a":1} x)", false},
        {"42", false},
    };
    for (const Case& c : cases) {
        qvtk::Output out(true);
        out.document("data", c.data);
        const std::string text = out.finish();
        // The nine characters end with the quote that opens a string value; an embedded document
        // has its own first character there.
        const bool asString = text.compare(0, 9, "{\"data\":\"") == 0;
        EXPECT_EQ(!asString, c.embedded) << c.data << " -> " << text;
    }
}

TEST(QvtkOutput, TextsThatAreNoUtf8BecomeReplacementCharacters) {
    qvtk::Output out(true);
    // Each byte that fits no sequence gets a replacement of its own: one for \xFF, one for the
    // unfinished \xC3, and three for \xED\xA0\x80, a surrogate that UTF-8 excludes. The two-byte
    // and four-byte characters pass unchanged.
    out.text("name", "ok\xC3\xA9 \xFF\xC3 \xED\xA0\x80 \xF0\x9F\x98\x80");
    EXPECT_EQ(out.finish(), "{\"name\":\"ok\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD "
                            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xF0\x9F\x98\x80\"}\n");
}

// From the lowest time there is, taking off a midpoint after 1970 leaves the 64-bit range.
void garbageTime(int64_t* time, qverr_StatusRecord*) {
    *time = INT64_MIN;
}

TEST(QvtkSampling, AnOffsetBeyond64BitsIsClampedAndMarked) {
    qvtk::Sample sample{};
    qverr_StatusRecord status = {0, 0, nullptr, nullptr};
    ASSERT_TRUE(qvtk::takeSample(&garbageTime, &status, &sample));
    EXPECT_EQ(sample.offset, INT64_MIN);
    EXPECT_TRUE(sample.outOfRange);
    // The same sample is used again, so a good read has to clear the mark as well.
    ASSERT_TRUE(qvtk::takeSample(&aheadByOneSecond, &status, &sample));
    EXPECT_FALSE(sample.outOfRange);
}

TEST(QvtkOutput, JsonFormGrowsPastItsFirstBuffer) {
    qvtk::Output out(true);
    out.beginArray("many");
    // The numbers and their commas come to 8889 characters. Checking both ends shows that neither
    // the start nor the tail is lost on the way.
    for (int i = 0; i < 2000; ++i) {
        out.number(nullptr, i);
    }
    out.end();
    const std::string text = out.finish();
    EXPECT_EQ(text.substr(0, 13), "{\"many\":[0,1,");
    EXPECT_EQ(text.substr(text.size() - 13), ",1998,1999]}\n");
}

// Members sit two spaces deeper than their container, and one without a name gets a dash in place
// of it. After end() the next line is back at the outer depth.
TEST(QvtkOutput, TextFormIndentsNestedMembers) {
    qvtk::Output out(false);
    out.text("file", "k.so");
    out.beginObject("limits");
    out.number("min", -5);
    out.end();
    out.beginArray("present");
    out.text(nullptr, "qvkrmtk_getTime");
    out.end();
    out.line("PASS load: ok");
    EXPECT_EQ(out.finish(), "file: k.so\nlimits:\n  min: -5\npresent:\n  - qvkrmtk_getTime\nPASS load: ok\n");
}

} // namespace
