// The pure parts of qvtk: the sample summary and the two output forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output.h"
#include "sampling.h"

namespace {

TEST(QvtkSampling, SummaryTakesLowerMedianAndTheOffsetOfTheFastestSample) {
    // keeperTime, offset, delay
    const std::vector<qvtk::Sample> samples = {{0, 40, 90}, {0, -7, 30}, {0, 12, 60}, {0, 3, 31}};
    const qvtk::SampleSummary summary = qvtk::summarise(samples);
    EXPECT_EQ(summary.offset.min, -7);
    EXPECT_EQ(summary.offset.median, 3);
    EXPECT_EQ(summary.offset.max, 40);
    EXPECT_EQ(summary.delay.min, 30);
    EXPECT_EQ(summary.delay.median, 31);
    EXPECT_EQ(summary.delay.max, 90);
    EXPECT_EQ(summary.bestOffset, -7);
}

// A keeper whose clock runs 1 s ahead of the system clock.
void aheadByOneSecond(int64_t* time, qverr_StatusRecord*) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    *time = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + 1000000000;
}

void failingRead(int64_t*, qverr_StatusRecord* status) {
    status->code = -1;
}

TEST(QvtkSampling, OffsetIsMeasuredAgainstTheMidpointOfTheBracket) {
    qvtk::Sample sample{};
    qverr_StatusRecord status = {0, 0, nullptr, nullptr};
    ASSERT_TRUE(qvtk::takeSample(&aheadByOneSecond, &status, &sample));
    EXPECT_GE(sample.delay, 0);
    EXPECT_LE(sample.offset, 1000000000 + sample.delay / 2 + 1);
    EXPECT_GE(sample.offset, 1000000000 - sample.delay / 2 - 1);
    const qvtk::Sample before = sample;
    EXPECT_FALSE(qvtk::takeSample(&failingRead, &status, &sample));
    EXPECT_EQ(sample.offset, before.offset);
}

TEST(QvtkOutput, PrettyPrintingKeepsStringsAndEmptyContainersWhole) {
    EXPECT_EQ(qvtk::prettyJson(R"({"a":"x,{\"y\":[1]}","b":{},"c":[1,2]})", 0),
              "{\n  \"a\": \"x,{\\\"y\\\":[1]}\",\n  \"b\": {},\n  \"c\": [\n    1,\n    2\n  ]\n}");
}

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

TEST(QvtkOutput, JsonFormGrowsPastItsFirstBuffer) {
    qvtk::Output out(true);
    out.beginArray("many");
    for (int i = 0; i < 2000; ++i) {
        out.number(nullptr, i);
    }
    out.end();
    const std::string text = out.finish();
    EXPECT_EQ(text.substr(0, 13), "{\"many\":[0,1,");
    EXPECT_EQ(text.substr(text.size() - 13), ",1998,1999]}\n");
}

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
