// Readings against CLOCK_REALTIME: the keeper's cross-timestamped read where exported, the samples
// a run keeps of them, and the check of the read's contract.
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "check_cross_timestamp.h"
#include "cross_read.h"
#include "output.h"
#include "sampling.h"

namespace {

int64_t realtimeNow() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The keeper's plain read: exactly 1 s ahead of the system clock at the moment of the call, so a
// bracket around it must contain that offset.
void readsAheadByOneSecond(int64_t* time, qverr_StatusRecord*) {
    *time = realtimeNow() + 1000000000;
}

// Counts the calls of the function below; a test sets it to 0 before it relies on it.
int crossCalls = 0;
// Fixed figures that no real clock gives, so a reading that shows them can only have come from
// here.
void crossTimestampOfItsOwn(qvkrmtk_CrossTimestamp* reading, qverr_StatusRecord*) {
    ++crossCalls;
    *reading = {100, 250, 300, qvkrmtk_crossTimestampExtended, 5};
}

// Reports its failure through the status alone and leaves the reading as it was.
void failingCrossTimestamp(qvkrmtk_CrossTimestamp*, qverr_StatusRecord* status) {
    status->code = -1;
}

// One reading and one status go through three reads: getTime alone, then a cross timestamp beside
// it, then a failing one. The order matters, as the last step expects the figures of the second
// still in place.
TEST(QvtkCrossRead, TheKeepersCrossTimestampIsTakenWhereExportedElseQvtkBracketsGetTime) {
    qvkrmtk::Exports exports;
    exports.getTime = &readsAheadByOneSecond;
    qverr_StatusRecord status = {0, 0, nullptr, nullptr};
    qvkrmtk_CrossTimestamp reading{};
    ASSERT_TRUE(qvtk::readAcrossRealtime(exports, &status, &reading));
    EXPECT_EQ(reading.method, qvtk::hostBracketMethod);
    EXPECT_EQ(reading.samples, 1);
    EXPECT_LE(reading.before, reading.after);
    // The keeper is read between before and after, so its time less 1 s must lie between them too.
    // Two inequalities replace an exact figure, since the width of the window differs from run to
    // run.
    EXPECT_GE(reading.time, reading.before + 1000000000);
    EXPECT_LE(reading.time, reading.after + 1000000000);

    // getTime stays exported, which shows that the cross timestamp has precedence and is called
    // once per read.
    exports.getCrossTimestamp = &crossTimestampOfItsOwn;
    crossCalls = 0;
    ASSERT_TRUE(qvtk::readAcrossRealtime(exports, &status, &reading));
    EXPECT_EQ(crossCalls, 1);
    EXPECT_EQ(reading.time, 250);
    EXPECT_EQ(reading.method, qvkrmtk_crossTimestampExtended);

    exports.getCrossTimestamp = &failingCrossTimestamp;
    EXPECT_FALSE(qvtk::readAcrossRealtime(exports, &status, &reading));
    EXPECT_EQ(status.code, -1);
    EXPECT_EQ(reading.time, 250) << "a failed read wrote the reading";
}

TEST(QvtkCrossRead, SampleOfAReadingTakesTheMiddleOfItsWindow) {
    struct Case {
        qvkrmtk_CrossTimestamp reading;
        qvtk::Sample sample;
    };
    // Readings are before, time, after, method, samples; the expected samples are keeper time,
    // offset, delay, mark. In the first, the middle of [100, 300] is 200 and 250 - 200 = 50. In
    // the third, the middle of [-3, 0] rounds down to -2, hence 12. The mark concerns the offset
    // alone: the fourth has its delay clamped and stays unmarked, while the last needs INT64_MIN -
    // 5 and is marked.
    const Case cases[] = {
        {{100, 250, 300, 3, 5}, {250, 50, 200, false}},
        {{100, 100, 100, 1, 1}, {100, 0, 0, false}},
        {{-3, 10, 0, 0, 1}, {10, 12, 3, false}},
        // A window wider than 64 bits (a keeper holding garbage): clamped, its middle still exact.
        {{INT64_MIN, 0, INT64_MAX, 0, 1}, {0, 1, INT64_MAX, false}},
        {{-10, INT64_MAX, 10, 0, 1}, {INT64_MAX, INT64_MAX, 20, false}},
        {{0, INT64_MIN, 10, 0, 1}, {INT64_MIN, INT64_MIN, 10, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reading.time);
        const qvtk::Sample sample = qvtk::sampleOf(c.reading);
        EXPECT_EQ(sample.keeperTime, c.sample.keeperTime);
        EXPECT_EQ(sample.offset, c.sample.offset);
        EXPECT_EQ(sample.delay, c.sample.delay);
        EXPECT_EQ(sample.outOfRange, c.sample.outOfRange);
    }
}

// The series keeps what the summary of the whole sample records gave: the same figures.
TEST(QvtkCrossRead, SeriesGivesTheSummaryOfItsSamples) {
    // Sorted, the offsets are -7, 3, 3, 12, 40 and the delays 30, 30, 31, 60, 90. Two samples
    // share the delay 30, with the offsets -7 and 3, so the tie decides bestOffset. The mark sits
    // on the fourth sample, not the last, so anyOutOfRange() has to remember it.
    const std::vector<qvtk::Sample> samples = {
        {5, 40, 90, false}, {6, -7, 30, false}, {7, 12, 60, false}, {8, 3, 30, true}, {9, 3, 31, false}};
    qvtk::SampleSeries series(samples.size());
    for (const qvtk::Sample& sample : samples) {
        series.add(sample);
    }
    EXPECT_EQ(series.size(), samples.size());
    EXPECT_EQ(series.lastKeeperTime(), 9);
    EXPECT_TRUE(series.anyOutOfRange());
    // summarise() empties the series, so the size, the last keeper time and the mark are asked for
    // before it.
    const qvtk::SampleSummary summary = series.summarise();
    EXPECT_EQ(series.size(), 0u) << "the arrays were copied, not given up";
    EXPECT_EQ(summary.offset.min, -7);
    EXPECT_EQ(summary.offset.median, 3);
    EXPECT_EQ(summary.offset.max, 40);
    EXPECT_EQ(summary.delay.min, 30);
    EXPECT_EQ(summary.delay.median, 31);
    EXPECT_EQ(summary.delay.max, 90);
    EXPECT_EQ(summary.bestOffset, -7) << "the first of the fastest samples";
    EXPECT_EQ(summary.bestDelay, 30);
}

// While one method was added, JSON names just that one; with several, a count for each joins it. A
// method number without a name, here 77, is counted as "unknown".
TEST(QvtkCrossRead, MethodIsNamedAndMixedMethodsCounted) {
    qvtk::MethodTally tally;
    tally.add(qvkrmtk_crossTimestampExtended);
    tally.add(qvkrmtk_crossTimestampExtended);
    qvtk::Output one(true);
    tally.write(one);
    EXPECT_EQ(one.finish(), "{\"method\":\"sysOffsetExtended\"}\n");
    // Writing does not reset the tally: the two extended reads from before count on in the next
    // output.
    tally.add(qvkrmtk_crossTimestampBracket);
    tally.add(77);
    qvtk::Output mixed(true);
    tally.write(mixed);
    EXPECT_EQ(mixed.finish(), "{\"method\":\"unknown\",\"methods\":{\"sysOffsetExtended\":2,"
                              "\"clockGettimeBracket\":1,\"unknown\":1}}\n");
    // The text form names the method by its ioctl, where JSON has its own spelling.
    qvtk::Output text(false);
    tally.write(text);
    EXPECT_NE(text.finish().find("PTP_SYS_OFFSET_EXTENDED: 2"), std::string::npos);
}

// The earlier and later reads of qvkrmtk_getTime allow the offsets [900, 1000] and [950, 1060].
TEST(QvtkCrossRead, CheckHoldsTheReadToItsContract) {
    // A window allows the offsets from time - after to time - before: here 11000 - 10100 = 900 up
    // to 11000 - 10000 = 1000. Together with the later read's, the span to meet is [900, 1060].
    const qvkrmtk_CrossTimestamp earlier = {10000, 11000, 10100, qvtk::hostBracketMethod, 1};
    const qvkrmtk_CrossTimestamp later = {20000, 21060, 20110, qvtk::hostBracketMethod, 1};
    struct Case {
        qvkrmtk_CrossTimestamp reading;
        int32_t code;
        bool passed;
        const char* detail;
    };
    // Overlap with the span is enough, ends included: [840, 900] passes by touching 900 and 1060
    // passes, while [810, 850] and 1061 fail. The other failures are a window that runs backwards,
    // method numbers just outside the known ones (0 and 6), differences that 64 bits of ns cannot
    // hold (about 292 years), and a failed call, whose reading is not judged.
    const Case cases[] = {
        {{15000, 16000, 15000, qvkrmtk_crossTimestampPrecise, 1},
         0,
         true,
         "PTP_SYS_OFFSET_PRECISE, window 0 ns"},
        {{15000, 16030, 15074, qvkrmtk_crossTimestampExtended, 5},
         0,
         true,
         "the narrowest of 5 samples, window 74 ns: offset [956, 1030] ns, within qvkrmtk_getTime's "
         "[900, 1060] ns"},
        {{15000, 16000, 14999, qvkrmtk_crossTimestampBracket, 1}, 0, false, "is later than after"},
        {{15000, 16000, 15000, 0, 1}, 0, false, "method 0 is none of"},
        {{15000, 16000, 15000, 6, 1}, 0, false, "method 6 is none of"},
        {{15000, 17000, 15000, qvkrmtk_crossTimestampOffset, 5},
         0,
         false,
         "offset [2000, 2000] ns, which qvkrmtk_getTime around it puts in [900, 1060] ns"},
        {{15000, 15850, 15040, qvkrmtk_crossTimestampBracket, 1}, 0, false, "offset [810, 850] ns, which"},
        {{15000, 15900, 15060, qvkrmtk_crossTimestampBracket, 1}, 0, true, "offset [840, 900] ns, within"},
        {{15000, 16061, 15000, qvkrmtk_crossTimestampBracket, 1}, 0, false, "offset [1061, 1061] ns, which"},
        {{15000, 16060, 15000, qvkrmtk_crossTimestampBracket, 1}, 0, true, "offset [1060, 1060] ns, within"},
        {{INT64_MIN, 0, INT64_MAX, qvkrmtk_crossTimestampBracket, 1}, 0, false, "wider than 292 years"},
        {{15000, INT64_MIN, 15000, qvkrmtk_crossTimestampBracket, 1}, 0, false, "more than 292 years"},
        {{0, 0, 0, 0, 0}, -1, false, "qvkrmtk_getCrossTimestamp failed with -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        const qvtk::Verdict verdict = qvtk::judgeCrossTimestamp({earlier, 0, c.reading, c.code, later, 0});
        EXPECT_EQ(verdict.passed, c.passed) << verdict.detail;
        // The expected detail may be a fragment, so it is searched for rather than compared whole.
        EXPECT_NE(verdict.detail.find(c.detail), std::string::npos) << verdict.detail;
    }
    // A failed getTime leaves nothing to compare with, so the verdict fails even though the cross
    // timestamp itself succeeded.
    const qvtk::Verdict failedRead = qvtk::judgeCrossTimestamp({earlier, 0, earlier, 0, later, -1});
    EXPECT_FALSE(failedRead.passed);
    EXPECT_EQ(failedRead.detail, "qvkrmtk_getTime failed with -1");
}

} // namespace
