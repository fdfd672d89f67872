// Status record: raise precedence, buffer placement, the default reallocation function, and moving
// or copying documents between records of the same and of different heaps.
#include "qverr/scoped_status.h"
#include "qverr/status.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <string>

#include "foreign_heap.h"
#include "status_text.h"

namespace {

// The layout is shared with the daemon: fields in order, natural alignment, no packing.
static_assert(offsetof(qverr_StatusRecord, code) == 0, "layout");
static_assert(offsetof(qverr_StatusRecord, capacity) == 4, "layout");
static_assert(offsetof(qverr_StatusRecord, reallocJson) == 8, "layout");
// The pointer size decides the offset: 16 with 8-byte pointers, 12 with 4-byte ones. The whole
// record is then 24 or 16 bytes.
static_assert(offsetof(qverr_StatusRecord, jsonBuffer) == 8 + sizeof(void*), "layout");
static_assert(sizeof(qverr_StatusRecord) == 8 + 2 * sizeof(void*), "layout");
// Equal size means that LocalStatus adds no data member and no virtual table pointer to the
// record, so its address can be passed to functions that take a record.
static_assert(sizeof(qverr::LocalStatus) == sizeof(qverr_StatusRecord), "passed where a record is expected");

using qverr_test::ForeignHeap;
using qverr_test::hasBufferLayout;
using qvtest::documentOf;

// Checks after each test that foreign buffers went back to their own heap. Since
// ForeignHeap::reset() keeps live buffers counted, tests may call it midway to drop the recorded
// setup calls without hiding a leak. It also clears the misuse list, so only breaches after the
// last reset reach TearDown.
class StatusRecord : public ::testing::Test {
protected:
    void SetUp() override { ForeignHeap::reset(); }
    void TearDown() override {
        EXPECT_EQ(ForeignHeap::liveBuffers(), 0u) << "a foreign buffer was not freed through its heap";
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(ForeignHeap::misuse().empty()) << ForeignHeap::misuse().front();
    }
};

struct RaiseCase {
    int32_t before;
    int32_t raised;
    bool taken;
    int32_t after;
};

// A raise is taken when a negative code meets a record that holds no negative one, or when a
// positive code meets 0. The first error therefore stays (-3 raised with -5 remains -3), a warning
// gives way only to an error (5 raised with -1 becomes -1, with 7 stays 5), and raising 0 changes
// nothing.
const RaiseCase raiseCases[] = {
    {0, 0, false, 0},   {0, -1, true, -1},  {0, 3, true, 3},     {-3, -5, false, -3},
    {-3, 0, false, -3}, {-3, 4, false, -3}, {5, 7, false, 5},    {5, 0, false, 5},
    {5, -1, true, -1},  {5, 5, false, 5},   {-1, -1, false, -1},
};

TEST_F(StatusRecord, RaiseFollowsPrecedenceAndResetsDocumentWhenTaken) {
    for (const RaiseCase& c : raiseCases) {
        SCOPED_TRACE(std::to_string(c.before) + " raised with " + std::to_string(c.raised));
        qverr::LocalStatus record;
        // The code is written directly, because going through qverr_raise would apply the very
        // precedence under test.
        record.code = c.before;
        ASSERT_NE(qverr_setJson(&record, "{\"old\":1}"), nullptr);

        EXPECT_EQ(qverr_raise(&record, c.raised), c.taken);
        EXPECT_EQ(record.code, c.after);
        // A taken raise must drop the old document, as it would describe a code the record no
        // longer holds. A refused one must keep it.
        EXPECT_EQ(documentOf(record), c.taken ? "{}" : "{\"old\":1}");
        EXPECT_TRUE(hasBufferLayout(record));
    }
}

// Runs the same table on records without a buffer: the code follows the same precedence, but
// resetting the document must not allocate one just to hold braces.
TEST_F(StatusRecord, RaiseOnRecordWithoutBufferKeepsNone) {
    for (const RaiseCase& c : raiseCases) {
        SCOPED_TRACE(std::to_string(c.before) + " raised with " + std::to_string(c.raised));
        qverr::LocalStatus record;
        record.code = c.before;
        EXPECT_EQ(qverr_raise(&record, c.raised), c.taken);
        EXPECT_EQ(record.code, c.after);
        EXPECT_EQ(record.jsonBuffer, nullptr);
        EXPECT_EQ(record.capacity, 0u);
    }
}

TEST_F(StatusRecord, InitGivesSuccessWithoutBufferAndDefaultReallocation) {
    qverr_StatusRecord record;
    // Fills the record with a non-zero pattern first, so that a field qverr_initStatus forgot to
    // write could not pass for 0 or null by chance.
    memset(&record, 0xAB, sizeof record);
    qverr_initStatus(&record);
    EXPECT_EQ(record.code, 0);
    EXPECT_EQ(record.capacity, 0u);
    EXPECT_EQ(record.reallocJson, &qverr_defaultRealloc);
    EXPECT_EQ(record.jsonBuffer, nullptr);
}

TEST_F(StatusRecord, SetJsonNullOnEmptyRecordPlacesBracesInSmallestBuffer) {
    qverr::LocalStatus record;
    char* last = qverr_setJson(&record, nullptr);
    ASSERT_NE(record.jsonBuffer, nullptr);
    // qverr_setJson returns the address of the text's last character, here the closing brace at
    // index 1, and not that of the NUL behind it.
    EXPECT_EQ(last, record.jsonBuffer + 1);
    EXPECT_EQ(record.capacity, 512u);
    EXPECT_EQ(memcmp(record.jsonBuffer, "{}\0", 3), 0);
    // Bytes 0 to 2 were compared above and byte 511 holds the end marker, which leaves 3 to 510 to
    // be zero.
    for (uint32_t i = 3; i < 511; ++i) {
        ASSERT_EQ(record.jsonBuffer[i], '\0') << "byte " << i;
    }
    EXPECT_EQ(record.jsonBuffer[511], 'J');
}

TEST_F(StatusRecord, SetJsonGrowsForLongTextAndClearsTailOfShorterOne) {
    qverr::LocalStatus record;
    // 6 characters, 600 times x and 2 closing ones make 608. With the NUL and the end marker 610
    // bytes are needed, which the default function rounds up to 1024. The returned address is then
    // buffer + 607.
    const std::string longText = "{\"a\":\"" + std::string(600, 'x') + "\"}";
    char* last = qverr_setJson(&record, longText.c_str());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last, record.jsonBuffer + longText.size() - 1);
    EXPECT_EQ(record.capacity, 1024u);
    EXPECT_EQ(documentOf(record), longText);
    EXPECT_TRUE(hasBufferLayout(record));

    // The same buffer, re-placed: the old text's bytes behind the new NUL must be zero again.
    char* const buffer = record.jsonBuffer;
    ASSERT_NE(qverr_setJson(&record, "{\"b\":2}"), nullptr);
    EXPECT_EQ(record.jsonBuffer, buffer);
    EXPECT_EQ(documentOf(record), "{\"b\":2}");
    EXPECT_TRUE(hasBufferLayout(record));
}

TEST_F(StatusRecord, SetJsonTextNeedsItsNulAndEndMarker) {
    // A foreign heap with exact sizes shows the need: length + 2.
    qverr_StatusRecord record;
    ForeignHeap::init(&record);
    ASSERT_NE(qverr_setJson(&record, "{\"k\":1}"), nullptr);
    ASSERT_EQ(ForeignHeap::calls().size(), 1u);
    // The text has 7 characters, and one byte each for the NUL and the end marker makes 9. The
    // default heap would hide this figure behind its minimum of 512.
    EXPECT_EQ(ForeignHeap::calls()[0].size, 9u);
    EXPECT_EQ(record.capacity, 9u);
    EXPECT_TRUE(hasBufferLayout(record));
    qverr_release(&record);
}

TEST_F(StatusRecord, SetJsonWithRefusedGrowthLeavesRecordUnchanged) {
    qverr_StatusRecord record;
    ForeignHeap::init(&record);
    ASSERT_NE(qverr_setJson(&record, "{\"k\":1}"), nullptr);
    char* const buffer = record.jsonBuffer;
    // The limit equals the present capacity, so the existing buffer stays usable but any growth
    // fails. The next text has 12 characters and would need 14 bytes.
    ForeignHeap::refuseAbove(9);

    EXPECT_EQ(qverr_setJson(&record, "{\"longer\":1}"), nullptr);
    EXPECT_EQ(record.jsonBuffer, buffer);
    EXPECT_EQ(record.capacity, 9u);
    EXPECT_EQ(documentOf(record), "{\"k\":1}");
    EXPECT_TRUE(hasBufferLayout(record));
    qverr_release(&record);
}

// The pairs sit on both sides of each step: 512 stays 512 while 513 doubles to 1024, and 4096
// stays while 4097 gives 8192. Each case starts from a fresh record, as a capacity left by an
// earlier one would satisfy smaller requests.
TEST_F(StatusRecord, DefaultReallocationRoundsToPowersOfTwoFrom512) {
    const struct {
        uint32_t asked;
        uint32_t capacity;
    } cases[] = {{1, 512}, {512, 512}, {513, 1024}, {1025, 2048}, {4096, 4096}, {4097, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        qverr::LocalStatus record;
        EXPECT_TRUE(qverr_defaultRealloc(&record, c.asked));
        EXPECT_EQ(record.capacity, c.capacity);
        EXPECT_EQ(documentOf(record), "{}");
        EXPECT_TRUE(hasBufferLayout(record));
    }
}

TEST_F(StatusRecord, DefaultReallocationRefusesSizesFromTwoGibibytes) {
    // The smallest refused size and the largest possible one. Above 0x80000000 the next power of
    // two would be 2^32, which a 32-bit capacity cannot hold.
    for (uint32_t asked : {0x80000000u, 0xFFFFFFFFu}) {
        qverr::LocalStatus record;
        EXPECT_FALSE(qverr_defaultRealloc(&record, asked));
        EXPECT_EQ(record.capacity, 0u);
        EXPECT_EQ(record.jsonBuffer, nullptr);

        // The same refusal again, now with a document in place: failed growth must leave buffer,
        // capacity and text as they were, so that the caller can go on using them.
        ASSERT_NE(qverr_setJson(&record, "{\"k\":1}"), nullptr);
        char* const buffer = record.jsonBuffer;
        EXPECT_FALSE(qverr_defaultRealloc(&record, asked));
        EXPECT_EQ(record.jsonBuffer, buffer);
        EXPECT_EQ(record.capacity, 512u);
        EXPECT_EQ(documentOf(record), "{\"k\":1}");
    }
}

TEST_F(StatusRecord, DefaultReallocationWithinCapacityChangesNothing) {
    qverr::LocalStatus record;
    ASSERT_TRUE(qverr_defaultRealloc(&record, 1024));
    ASSERT_NE(qverr_setJson(&record, "{\"k\":1}"), nullptr);
    char* const buffer = record.jsonBuffer;
    // A request below the capacity counts as success and does not shrink. The unchanged address
    // also shows that nothing was reallocated, so pointers into the buffer stay valid.
    EXPECT_TRUE(qverr_defaultRealloc(&record, 1000));
    EXPECT_EQ(record.jsonBuffer, buffer);
    EXPECT_EQ(record.capacity, 1024u);
    EXPECT_EQ(documentOf(record), "{\"k\":1}");
}

TEST_F(StatusRecord, DefaultReallocationCarriesDocumentIntoGrownBuffer) {
    qverr::LocalStatus record;
    ASSERT_NE(qverr_setJson(&record, "{\"k\":1}"), nullptr);
    // 600 exceeds the 512 bytes that the short text got, so the buffer is replaced by one of 1024
    // and the text has to come along.
    ASSERT_TRUE(qverr_defaultRealloc(&record, 600));
    EXPECT_EQ(record.capacity, 1024u);
    EXPECT_EQ(documentOf(record), "{\"k\":1}");
    EXPECT_TRUE(hasBufferLayout(record));

    // Size 0 is the request to free: it succeeds and leaves capacity 0 and a null buffer.
    EXPECT_TRUE(qverr_defaultRealloc(&record, 0));
    EXPECT_EQ(record.capacity, 0u);
    EXPECT_EQ(record.jsonBuffer, nullptr);
}

// Records with the same reallocation function share a heap, so the merge hands over the buffer
// itself. The source must lose its pointer, or both LocalStatus destructors would free the same
// buffer. It keeps its code.
TEST_F(StatusRecord, MergeWithSameReallocationMovesBuffer) {
    qverr::LocalStatus source;
    qverr::LocalStatus destination;
    ASSERT_TRUE(qverr_raise(&source, -52006));
    ASSERT_NE(qverr_setJson(&source, "{\"a\":1}"), nullptr);
    ASSERT_NE(qverr_setJson(&destination, "{\"old\":1}"), nullptr);
    char* const buffer = source.jsonBuffer;
    const uint32_t capacity = source.capacity;

    // Starts with the opposite of the expected value, so that the check fails if qverr_merge does
    // not write the flag.
    bool placed = false;
    EXPECT_TRUE(qverr_merge(&destination, &source, &placed));
    EXPECT_TRUE(placed);
    EXPECT_EQ(destination.code, -52006);
    EXPECT_EQ(destination.jsonBuffer, buffer);
    EXPECT_EQ(destination.capacity, capacity);
    EXPECT_EQ(documentOf(destination), "{\"a\":1}");
    EXPECT_EQ(source.code, -52006);
    EXPECT_EQ(source.capacity, 0u);
    EXPECT_EQ(source.jsonBuffer, nullptr);
}

// Moving from a source without a buffer moves that absence too: the destination's old buffer goes,
// and no braces are placed. Between different heaps the result is "{}" instead, as
// MergeBetweenHeapsFromSourceWithoutBufferGivesBraces shows.
TEST_F(StatusRecord, MergeWithSameReallocationFromSourceWithoutBufferLeavesNone) {
    qverr::LocalStatus source;
    qverr::LocalStatus destination;
    source.code = -1;
    ASSERT_NE(qverr_setJson(&destination, "{\"old\":1}"), nullptr);
    EXPECT_TRUE(qverr_merge(&destination, &source, nullptr));
    EXPECT_EQ(destination.code, -1);
    EXPECT_EQ(destination.jsonBuffer, nullptr);
    EXPECT_EQ(destination.capacity, 0u);
}

TEST_F(StatusRecord, MergeIntoErrorLeavesBothRecordsUntouched) {
    qverr::LocalStatus source;
    qverr::LocalStatus destination;
    source.code = -5;
    ASSERT_NE(qverr_setJson(&source, "{\"src\":1}"), nullptr);
    destination.code = -3;
    ASSERT_NE(qverr_setJson(&destination, "{\"dst\":1}"), nullptr);
    char* const sourceBuffer = source.jsonBuffer;
    char* const destinationBuffer = destination.jsonBuffer;

    bool placed = false;
    EXPECT_FALSE(qverr_merge(&destination, &source, &placed));
    // The flag reports only a document that did not fit. Here the raise was refused and nothing
    // had to be placed, so it is true although the merge returned false.
    EXPECT_TRUE(placed);
    EXPECT_EQ(destination.code, -3);
    EXPECT_EQ(destination.jsonBuffer, destinationBuffer);
    EXPECT_EQ(documentOf(destination), "{\"dst\":1}");
    EXPECT_EQ(source.code, -5);
    EXPECT_EQ(source.jsonBuffer, sourceBuffer);
    EXPECT_EQ(documentOf(source), "{\"src\":1}");
}

TEST_F(StatusRecord, MergeIntoForeignRecordCopiesThroughItsOwnReallocation) {
    qverr::LocalStatus source;
    qverr_StatusRecord daemon;
    ForeignHeap::init(&daemon);
    ASSERT_TRUE(qverr_raise(&source, -52005));
    ASSERT_NE(qverr_setJson(&source, "{\"a\":\"b\"}"), nullptr);
    char* const sourceBuffer = source.jsonBuffer;

    bool placed = false;
    EXPECT_TRUE(qverr_merge(&daemon, &source, &placed));
    EXPECT_TRUE(placed);
    EXPECT_EQ(daemon.code, -52005);
    EXPECT_EQ(documentOf(daemon), "{\"a\":\"b\"}");
    EXPECT_TRUE(ForeignHeap::owns(daemon.jsonBuffer));
    EXPECT_TRUE(hasBufferLayout(daemon));
    // Copied, not moved: the source keeps its own buffer.
    EXPECT_EQ(source.jsonBuffer, sourceBuffer);
    EXPECT_EQ(documentOf(source), "{\"a\":\"b\"}");
    // A call with the source's address would mean that the foreign function was asked to resize or
    // free a buffer of the default heap.
    for (const qverr_test::ReallocCall& call : ForeignHeap::calls()) {
        EXPECT_EQ(call.record, &daemon);
    }
    qverr_release(&daemon);
}

TEST_F(StatusRecord, MergeFromForeignRecordCopiesIntoDefaultHeap) {
    qverr_StatusRecord daemon;
    ForeignHeap::init(&daemon);
    daemon.code = -52000;
    ASSERT_NE(qverr_setJson(&daemon, "{\"d\":1}"), nullptr);
    char* const daemonBuffer = daemon.jsonBuffer;
    qverr::LocalStatus local;
    ASSERT_NE(qverr_setJson(&local, "{\"old\":1}"), nullptr);
    // Drops the call that qverr_setJson made for the daemon record, so that the empty list below
    // speaks for the merge alone. The daemon's buffer remains in the live set and can still be
    // released.
    ForeignHeap::reset();

    EXPECT_TRUE(qverr_merge(&local, &daemon, nullptr));
    EXPECT_EQ(local.code, -52000);
    EXPECT_EQ(documentOf(local), "{\"d\":1}");
    EXPECT_FALSE(ForeignHeap::owns(local.jsonBuffer));
    EXPECT_EQ(daemon.jsonBuffer, daemonBuffer);
    EXPECT_TRUE(ForeignHeap::calls().empty());
    qverr_release(&daemon);
}

TEST_F(StatusRecord, MergeBetweenHeapsFromSourceWithoutBufferGivesBraces) {
    qverr::LocalStatus source;
    source.code = -1;
    qverr_StatusRecord daemon;
    ForeignHeap::init(&daemon);
    EXPECT_TRUE(qverr_merge(&daemon, &source, nullptr));
    EXPECT_EQ(daemon.code, -1);
    EXPECT_EQ(documentOf(daemon), "{}");
    EXPECT_TRUE(ForeignHeap::owns(daemon.jsonBuffer));
    qverr_release(&daemon);
}

TEST_F(StatusRecord, MergeReportsUnplacedCopyThroughFlagOnly) {
    qverr::LocalStatus source;
    ASSERT_TRUE(qverr_raise(&source, -52006));
    ASSERT_NE(qverr_setJson(&source, "{\"much\":\"longer than the room\"}"), nullptr);
    qverr_StatusRecord daemon;
    ForeignHeap::init(&daemon);
    ASSERT_NE(qverr_setJson(&daemon, "{\"d\":1}"), nullptr);
    // The daemon's capacity is 9, the exact need of its 7-character text. The source text has 31
    // characters and needs 33 bytes, so the copy is refused, while the "{}" of the raise fits the
    // buffer already there.
    ForeignHeap::refuseAbove(daemon.capacity);

    bool placed = true;
    // The return value tells whether the code was taken, not whether the document arrived. A
    // caller that cares about the text has to pass the flag.
    EXPECT_TRUE(qverr_merge(&daemon, &source, &placed));
    EXPECT_FALSE(placed);
    EXPECT_EQ(daemon.code, -52006);
    // The raise reset the document; the copy that did not fit left it so.
    EXPECT_EQ(documentOf(daemon), "{}");
    EXPECT_TRUE(hasBufferLayout(daemon));
    qverr_release(&daemon);
}

// A record's state at one moment. The text is held as a string of its own, so a change made in
// place shows in the document and a replaced buffer shows in the pointer.
struct Snapshot {
    int32_t code;
    uint32_t capacity;
    qverr_ReallocFn reallocJson;
    char* buffer;
    std::string document;

    explicit Snapshot(const qverr_StatusRecord& r)
        : code(r.code), capacity(r.capacity), reallocJson(r.reallocJson), buffer(r.jsonBuffer),
          document(documentOf(r)) {}
    bool operator==(const Snapshot& o) const {
        return code == o.code && capacity == o.capacity && reallocJson == o.reallocJson &&
               buffer == o.buffer && document == o.document;
    }
};

// Covers sources and destinations of both heaps, with and without a document, and codes that are
// taken or refused. Unlike a merge, a copy must leave the source's buffer alone even where both
// records share a heap.
TEST_F(StatusRecord, CopyLeavesSourceUnchangedInEveryCase) {
    const struct {
        int32_t sourceCode;
        bool sourceHasDocument;
        bool sourceForeign;
        int32_t destinationCode;
        bool destinationForeign;
        bool taken;
        const char* expected; // destination document afterwards
    } cases[] = {
        {-7, true, false, 0, false, true, "{\"s\":1}"}, {-7, true, false, 0, true, true, "{\"s\":1}"},
        {-7, true, true, 0, false, true, "{\"s\":1}"},  {-7, false, false, 0, false, true, "{}"},
        {-7, false, true, 0, true, true, "{}"},         {-7, true, false, -2, false, false, "{\"d\":1}"},
        {3, true, false, 5, false, false, "{\"d\":1}"}, {0, true, false, 0, false, false, "{\"d\":1}"},
        {-7, true, false, 5, false, true, "{\"s\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceCode) + (c.sourceForeign ? " foreign" : " default") + " into " +
                     std::to_string(c.destinationCode) + (c.destinationForeign ? " foreign" : " default"));
        qverr_StatusRecord source;
        qverr_StatusRecord destination;
        c.sourceForeign ? ForeignHeap::init(&source) : qverr_initStatus(&source);
        c.destinationForeign ? ForeignHeap::init(&destination) : qverr_initStatus(&destination);
        source.code = c.sourceCode;
        if (c.sourceHasDocument) {
            ASSERT_NE(qverr_setJson(&source, "{\"s\":1}"), nullptr);
        }
        destination.code = c.destinationCode;
        ASSERT_NE(qverr_setJson(&destination, "{\"d\":1}"), nullptr);
        const Snapshot before(source);

        bool placed = false;
        EXPECT_EQ(qverr_copy(&destination, &source, &placed), c.taken);
        EXPECT_TRUE(placed);
        EXPECT_TRUE(Snapshot(source) == before);
        EXPECT_EQ(destination.code, c.taken ? c.sourceCode : c.destinationCode);
        EXPECT_EQ(documentOf(destination), c.expected);
        // Checks that the two never share a buffer, as both records are released below and a
        // shared one would be freed twice.
        EXPECT_NE(destination.jsonBuffer, source.jsonBuffer);
        qverr_release(&source);
        qverr_release(&destination);
    }
}

// The destination has no buffer here either, so there is no old document to reset and no text to
// copy, and the code is taken without an allocation. In the table above the destination had a
// buffer, and such a source left "{}" in it.
TEST_F(StatusRecord, CopyFromSourceWithoutBufferKeepsDestinationWithoutOne) {
    qverr::LocalStatus source;
    source.code = -4;
    qverr::LocalStatus destination;
    EXPECT_TRUE(qverr_copy(&destination, &source, nullptr));
    EXPECT_EQ(destination.code, -4);
    EXPECT_EQ(destination.jsonBuffer, nullptr);
}

TEST_F(StatusRecord, CopyReportsUnplacedTextThroughFlag) {
    qverr::LocalStatus source;
    source.code = -4;
    ASSERT_NE(qverr_setJson(&source, "{\"long\":\"text\"}"), nullptr);
    qverr_StatusRecord daemon;
    ForeignHeap::init(&daemon);
    // With a limit of 0 every request for a buffer is refused, so even the first one fails and the
    // record keeps its null pointer while the code still arrives.
    ForeignHeap::refuseAbove(0);

    bool placed = true;
    EXPECT_TRUE(qverr_copy(&daemon, &source, &placed));
    EXPECT_FALSE(placed);
    EXPECT_EQ(daemon.code, -4);
    EXPECT_EQ(daemon.jsonBuffer, nullptr);
    qverr_release(&daemon);
}

TEST_F(StatusRecord, ReleaseWithoutBufferOnlyResetsCode) {
    qverr_StatusRecord daemon;
    ForeignHeap::init(&daemon);
    daemon.code = -9;
    qverr_release(&daemon);
    EXPECT_EQ(daemon.code, 0);
    EXPECT_EQ(daemon.capacity, 0u);
    EXPECT_EQ(daemon.jsonBuffer, nullptr);
    // Release resets the record but must not fall back to the default function, because later
    // buffers have to come from the same owner.
    EXPECT_EQ(daemon.reallocJson, &ForeignHeap::realloc);
}

TEST_F(StatusRecord, ReleaseFreesBufferThroughRecordsOwnFunction) {
    qverr_StatusRecord daemon;
    ForeignHeap::init(&daemon);
    ASSERT_TRUE(qverr_raise(&daemon, -1));
    ASSERT_NE(qverr_setJson(&daemon, "{\"x\":1}"), nullptr);
    // Clears the setup's growth call, so that the single call expected below is the one that
    // frees, with size 0.
    ForeignHeap::reset();

    qverr_release(&daemon);
    EXPECT_EQ(daemon.code, 0);
    EXPECT_EQ(daemon.jsonBuffer, nullptr);
    EXPECT_EQ(daemon.capacity, 0u);
    ASSERT_EQ(ForeignHeap::calls().size(), 1u);
    EXPECT_EQ(ForeignHeap::calls()[0].size, 0u);
    EXPECT_EQ(ForeignHeap::calls()[0].record, &daemon);

    // A released record can be used again.
    EXPECT_TRUE(qverr_raise(&daemon, 2));
    ASSERT_NE(qverr_setJson(&daemon, "{\"y\":1}"), nullptr);
    qverr_release(&daemon);
}

TEST_F(StatusRecord, LocalStatusReleasesAtScopeEnd) {
    qverr_test::ReleaseLog::entries.clear();
    const qverr_StatusRecord* address = nullptr;
    {
        qverr::LocalStatus local;
        EXPECT_EQ(local.code, 0);
        EXPECT_EQ(local.reallocJson, &qverr_defaultRealloc);
        // Set before the record has a buffer. ReleaseLog::realloc passes each call on to the
        // default function and logs only those of size 0, so the growth in qverr_setJson adds no
        // entry.
        local.reallocJson = qverr_test::ReleaseLog::realloc;
        ASSERT_TRUE(qverr_raise(&local, -2));
        ASSERT_NE(qverr_setJson(&local, "{\"x\":1}"), nullptr);
        address = &local;
    }
    ASSERT_EQ(qverr_test::ReleaseLog::entries.size(), 1u);
    EXPECT_EQ(qverr_test::ReleaseLog::entries[0].record, address);
    // The record held -2 when the scope ended. The logged 0 shows that release clears the code
    // before it calls the reallocation function, while the buffer is still attached.
    EXPECT_EQ(qverr_test::ReleaseLog::entries[0].code, 0);
    EXPECT_TRUE(qverr_test::ReleaseLog::entries[0].hadBuffer);
}

} // namespace
