// Checked containers: growth figures, failures that change nothing but the record, and the
// memory-full error data that names the allocator header.
#include "qvhtl/containers.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "qverr/scoped_status.h"
#include "qvhtl/err/Allocator.h"
#include "raise_sites.h"
#include "status_text.h"

namespace {

// Serves both as the file searched for the raise site and as the expected "file" text, so __FILE__
// in that header has to expand to this relative spelling.
const char allocatorHeader[] = "common/qvhtl/err/Allocator.h";

using qvtest::documentOf;

// The memory-full document, exactly, with the line of the header's one raise site.
void expectMemoryFullDocument(const qverr_StatusRecord& status) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_EQ(status.code, -52000);
    ASSERT_NE(status.jsonBuffer, nullptr);
    // The line is looked up instead of written down, so edits to the header that move the raise
    // site do not break the tests.
    const int line = qvtest::markedSiteLine(allocatorHeader, {});
    ASSERT_NE(line, 0) << "no single raise site in " << allocatorHeader;
    EXPECT_EQ(documentOf(status), std::string("{\"error_constant\":\"qvapalerr_memoryFull\",\"file\":\"") +
                                      allocatorHeader + "\",\"line\":" + std::to_string(line) +
                                      ",\"component\":\"unittest\"}");
}

// "(none)" keeps a buffer without storage apart from one that holds an empty text.
std::string textOf(const qvhtl::TextBuffer& buffer) {
    return buffer.data ? std::string(buffer.data, buffer.length) : std::string("(none)");
}

std::vector<unsigned char> bytesOf(const qvhtl::ByteVector& vector) {
    return std::vector<unsigned char>(vector.data, vector.data + vector.size);
}

// A text buffer of exactly `capacity` characters holding `text`.
void makeBuffer(qvhtl::TextBuffer& buffer, size_t capacity, const char* text, qverr_StatusRecord* status) {
    // The reserve comes first so that the assign fits and does not change the capacity; text must
    // therefore be no longer than capacity.
    buffer.reserve(capacity, status);
    buffer.assign(text, strlen(text), status);
    ASSERT_EQ(buffer.capacity, capacity < 127 ? 127 : capacity);
}

// The new capacity is the largest of the need, one and a half times the old capacity, and 127.
// From 200, a need of 201 gives 300 and a need of 400 gives 400, while 150 and 200 already fit and
// change nothing. Even a need of 0 gives an empty buffer storage.
TEST(TextBuffer, ReserveGrowsToNeedOrHalfAgainOr127) {
    const struct {
        size_t capacity; // 0: an empty buffer
        size_t need;
        size_t expected;
    } cases[] = {{0, 10, 127},    {0, 0, 127},     {0, 127, 127},   {0, 128, 128},
                 {200, 201, 300}, {200, 400, 400}, {200, 150, 200}, {200, 200, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " reserving " + std::to_string(c.need));
        qverr::LocalStatus status;
        qvhtl::TextBuffer buffer;
        if (c.capacity) {
            makeBuffer(buffer, c.capacity, "keep", &status);
        }
        const char* before = buffer.data;
        buffer.reserve(c.need, &status);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(buffer.capacity, c.expected);
        // An unchanged capacity must also mean unchanged storage, so pointers into the text stay
        // valid when the reserve already fits.
        if (c.capacity == c.expected) {
            EXPECT_EQ(buffer.data, before);
        }
        if (c.capacity) {
            EXPECT_EQ(textOf(buffer), "keep");
        }
        ASSERT_NE(buffer.data, nullptr);
        EXPECT_EQ(buffer.data[buffer.length], '\0');
    }
}

// Starting at 100 puts half-again growth at 150, above the floor of 127, so a need of 101 shows
// the factor alone. A need of 50 must not shrink the buffer.
TEST(TextBuffer, ReserveFiguresFromCapacity100) {
    // A capacity of 100 comes from a buffer that was exchanged with one built elsewhere.
    const struct {
        size_t need;
        size_t expected;
    } cases[] = {{101, 150}, {200, 200}, {50, 100}, {100, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.need);
        qverr::LocalStatus status;
        qvhtl::TextBuffer buffer;
        // Capacity counts characters without the terminator, so 100 of them take 101 bytes.
        buffer.data = new char[101];
        buffer.capacity = 100;
        // Four bytes, so that the terminating NUL is copied along with the three letters.
        memcpy(buffer.data, "abc", 4);
        buffer.length = 3;
        const char* before = buffer.data;
        buffer.reserve(c.need, &status);
        EXPECT_EQ(buffer.capacity, c.expected);
        EXPECT_EQ(textOf(buffer), "abc");
        EXPECT_EQ(buffer.data[3], '\0');
        if (c.expected == 100) {
            EXPECT_EQ(buffer.data, before);
        }
    }
}

TEST(TextBuffer, ConstructFromTextCopiesItEvenWhenEmpty) {
    qverr::LocalStatus status;
    qvhtl::TextBuffer empty("", &status);
    EXPECT_EQ(empty.capacity, 127u);
    ASSERT_NE(empty.data, nullptr);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_EQ(empty.data[0], '\0');

    const std::string longText(300, 't');
    qvhtl::TextBuffer text(longText.c_str(), &status);
    // An empty buffer has no old capacity to grow by half, so 300 characters give exactly 300.
    EXPECT_EQ(text.capacity, 300u);
    EXPECT_EQ(textOf(text), longText);
    EXPECT_EQ(text.data[300], '\0');
    EXPECT_EQ(status.code, 0);
}

TEST(TextBuffer, CopyOwnsItsOwnStorage) {
    qverr::LocalStatus status;
    qvhtl::TextBuffer source("libdir", &status);
    qvhtl::TextBuffer copy(source, &status);
    EXPECT_EQ(textOf(copy), "libdir");
    EXPECT_NE(copy.data, source.data);
    EXPECT_EQ(copy.capacity, 127u);
    EXPECT_EQ(textOf(source), "libdir");

    // Copying a buffer that has no storage still yields a terminated empty text in storage of the
    // copy's own.
    qvhtl::TextBuffer nothing;
    qvhtl::TextBuffer copyOfNothing(nothing, &status);
    ASSERT_NE(copyOfNothing.data, nullptr);
    EXPECT_EQ(copyOfNothing.length, 0u);
    EXPECT_EQ(copyOfNothing.data[0], '\0');
}

TEST(TextBuffer, AssignInPlaceWhenItFitsAndInFreshStorageOtherwise) {
    qverr::LocalStatus status;
    qvhtl::TextBuffer buffer("first", &status);
    const char* storage = buffer.data;
    // Only the first 6 of the 11 characters are wanted, so assign has to go by the length and
    // write the terminator itself.
    buffer.assign("second text", 6, &status);
    EXPECT_EQ(buffer.data, storage);
    EXPECT_EQ(textOf(buffer), "second");
    EXPECT_EQ(buffer.data[6], '\0');

    const std::string longText(200, 'L');
    buffer.assign(longText.c_str(), longText.size(), &status);
    EXPECT_EQ(textOf(buffer), longText);
    // Half again of 127 is 190, which is less than the 200 needed, so the need decides.
    EXPECT_EQ(buffer.capacity, 200u);
    EXPECT_EQ(buffer.data[200], '\0');

    // Assigning an empty text shortens the buffer without giving up its storage.
    buffer.assign("", 0, &status);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.data[0], '\0');
    EXPECT_EQ(buffer.capacity, 200u);

    // Without storage, an empty assign allocates nothing, unlike construction from "" or a reserve
    // of 0.
    qvhtl::TextBuffer never;
    never.assign("", 0, &status);
    EXPECT_EQ(never.data, nullptr);
    EXPECT_EQ(status.code, 0);
}

TEST(TextBuffer, AssignFromItsOwnText) {
    qverr::LocalStatus status;
    qvhtl::TextBuffer buffer("prefix/suffix", &status);
    // The source lies in the buffer being overwritten: characters 7 to 12 move to the front, and
    // must be read before anything destroys them.
    buffer.assign(buffer.data + 7, 6, &status);
    EXPECT_EQ(textOf(buffer), "suffix");
}

TEST(TextBuffer, RecordHoldingErrorChangesNothing) {
    qverr::LocalStatus status;
    qvhtl::TextBuffer buffer("keep", &status);
    const char* storage = buffer.data;
    // Raised only after the buffer is built, because construction under an error would leave it
    // without storage.
    ASSERT_TRUE(qverr_raise(&status, -52006));

    // The three calls cover both ways of writing: "other" would fit in place, while 1000 and 500
    // characters would need fresh storage.
    buffer.reserve(1000, &status);
    buffer.assign("other", 5, &status);
    const std::string longText(500, 'x');
    buffer.assign(longText.c_str(), longText.size(), &status);
    EXPECT_EQ(buffer.data, storage);
    EXPECT_EQ(buffer.capacity, 127u);
    EXPECT_EQ(textOf(buffer), "keep");

    // Constructors cannot refuse to make an object, so under a held error they leave one without
    // storage.
    qvhtl::TextBuffer constructed("text", &status);
    EXPECT_EQ(constructed.data, nullptr);
    qvhtl::TextBuffer copied(buffer, &status);
    EXPECT_EQ(copied.data, nullptr);
    EXPECT_EQ(status.code, -52006);
    // The raise above wrote no error data, and the skipped calls must not add any.
    EXPECT_EQ(status.jsonBuffer, nullptr);
}

TEST(TextBuffer, ReserveBeyondMemoryReportsMemoryFullAndKeepsText) {
    // With the terminator, SIZE_MAX - 1 asks for SIZE_MAX bytes, which no allocation can supply;
    // for SIZE_MAX the sum would wrap to 0, so it has to be caught before allocating.
    for (size_t need : {SIZE_MAX - 1, SIZE_MAX}) {
        SCOPED_TRACE(need);
        qverr::LocalStatus status;
        qvhtl::TextBuffer buffer("keep", &status);
        const char* storage = buffer.data;
        buffer.reserve(need, &status);
        expectMemoryFullDocument(status);
        EXPECT_EQ(buffer.data, storage);
        EXPECT_EQ(buffer.capacity, 127u);
        EXPECT_EQ(textOf(buffer), "keep");
    }
}

TEST(TextBuffer, FailedGrowthOfAssignKeepsOldText) {
    qverr::LocalStatus status;
    qvhtl::TextBuffer buffer("keep", &status);
    // Never read: the allocation of SIZE_MAX - 1 + 1 bytes fails first.
    buffer.assign("x", SIZE_MAX - 1, &status);
    expectMemoryFullDocument(status);
    EXPECT_EQ(textOf(buffer), "keep");
}

TEST(TextBuffer, MemoryFullAfterWarningTakesOverRecord) {
    qverr::LocalStatus status;
    // A positive code does not stop the containers, which test for codes below 0. The reserve
    // therefore runs, and its -52000 replaces the 4.
    ASSERT_TRUE(qverr_raise(&status, 4));
    qvhtl::TextBuffer buffer;
    buffer.reserve(SIZE_MAX, &status);
    expectMemoryFullDocument(status);
}

TEST(TextBuffer, SwapExchangesEverything) {
    qverr::LocalStatus status;
    // The two buffers differ in storage, capacity and length, so a member left out of the exchange
    // would show.
    qvhtl::TextBuffer a("a", &status);
    qvhtl::TextBuffer b(std::string(200, 'b').c_str(), &status);
    const char* aData = a.data;
    const char* bData = b.data;
    a.swap(b);
    EXPECT_EQ(a.data, bData);
    EXPECT_EQ(a.capacity, 200u);
    EXPECT_EQ(a.length, 200u);
    EXPECT_EQ(b.data, aData);
    EXPECT_EQ(b.capacity, 127u);
    EXPECT_EQ(b.length, 1u);
}

// Growth takes the largest of the new size, half again the old capacity, and 8. The steps below
// let each of the three decide once.
TEST(ByteVector, GrowthFigures) {
    qverr::LocalStatus status;
    qvhtl::ByteVector vector;
    qvhtl::RepeatedByte seven{7};
    vector.insert(0, 1, seven, &status);
    EXPECT_EQ(vector.capacity, 8u);
    EXPECT_EQ(vector.size, 1u);

    // Filling the vector to exactly its capacity must not grow it.
    vector.insert(1, 7, seven, &status);
    EXPECT_EQ(vector.capacity, 8u);
    EXPECT_EQ(vector.size, 8u);

    vector.insert(8, 10, seven, &status);
    // Half again of 8 is 12, too little for 18 bytes, so the new size decides.
    EXPECT_EQ(vector.capacity, 18u);
    EXPECT_EQ(vector.size, 18u);

    vector.insert(18, 1, seven, &status);
    // One byte more than 18 needs 19, but half again gives 18 + 9 = 27.
    EXPECT_EQ(vector.capacity, 27u);
    EXPECT_EQ(bytesOf(vector), std::vector<unsigned char>(19, 7));
    EXPECT_EQ(status.code, 0);
}

TEST(ByteVector, InsertPlacesBytesAtPositionInPlaceOrInFreshStorage) {
    const unsigned char letters[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const unsigned char xy[] = {'x', 'y'};
    const struct {
        size_t position;
        std::vector<unsigned char> expected;
    } cases[] = {
        {0, {'x', 'y', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        {3, {'a', 'b', 'c', 'x', 'y', 'd', 'e', 'f', 'g', 'h'}},
        {8, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'x', 'y'}},
    };
    // A full vector of 8 grows into fresh storage; one with spare room moves its bytes up.
    for (size_t spare : {size_t(0), size_t(16)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("spare " + std::to_string(spare) + ", position " + std::to_string(c.position));
            qverr::LocalStatus status;
            qvhtl::ByteVector vector;
            qvhtl::RepeatedByte zero{0};
            // Growing to spare and cutting back to 0 leaves an empty vector that keeps its
            // capacity, since a cut frees nothing. With spare 0 both calls change nothing.
            vector.resize(spare, zero, &status);
            vector.resize(0, zero, &status);
            qvhtl::ByteRange source{letters};
            vector.insert(0, 8, source, &status);
            ASSERT_EQ(vector.capacity, spare ? spare : 8u);
            const unsigned char* storage = vector.data;

            // Made anew for each case, because a source is used up as its bytes are taken.
            qvhtl::ByteRange inserted{xy};
            vector.insert(c.position, 2, inserted, &status);
            EXPECT_EQ(bytesOf(vector), c.expected);
            // Ten bytes fit into 16; a full vector of 8 grows to 8 + 4 = 12.
            EXPECT_EQ(vector.capacity, spare ? spare : 12u);
            // The comparison is reliable because fresh storage is allocated while the old still
            // exists, so the two addresses cannot coincide.
            EXPECT_EQ(vector.data == storage, spare != 0);
            EXPECT_EQ(status.code, 0);
        }
    }
}

TEST(ByteVector, ResizeCutsOrAppendsFromSource) {
    qverr::LocalStatus status;
    qvhtl::ByteVector vector;
    qvhtl::RepeatedByte zero{0};
    vector.resize(5, zero, &status);
    EXPECT_EQ(bytesOf(vector), std::vector<unsigned char>(5, 0));
    qvhtl::RepeatedByte nine{9};
    // The size goes from 5 to 7, so just two bytes are taken from the new source and the five
    // zeros stay.
    vector.resize(7, nine, &status);
    EXPECT_EQ(bytesOf(vector), (std::vector<unsigned char>{0, 0, 0, 0, 0, 9, 9}));
    const size_t capacity = vector.capacity;
    vector.resize(2, nine, &status);
    EXPECT_EQ(vector.size, 2u);
    EXPECT_EQ(vector.capacity, capacity);
    // Resizing to the present size takes the appending path with a count of 0.
    vector.resize(2, nine, &status);
    EXPECT_EQ(vector.size, 2u);
}

TEST(ByteVector, RecordHoldingErrorChangesNothing) {
    qverr::LocalStatus status;
    qvhtl::ByteVector vector;
    qvhtl::RepeatedByte one{1};
    vector.insert(0, 8, one, &status);
    const unsigned char* storage = vector.data;
    ASSERT_TRUE(qverr_raise(&status, -52008));

    // The vector is full, so both inserts would have to grow. The cut to 3 never reaches insert,
    // so resize needs its own test of the record.
    vector.insert(0, 1, one, &status);
    vector.insert(4, 100, one, &status);
    vector.resize(3, one, &status);
    vector.resize(50, one, &status);
    EXPECT_EQ(vector.data, storage);
    EXPECT_EQ(vector.capacity, 8u);
    EXPECT_EQ(bytesOf(vector), std::vector<unsigned char>(8, 1));
    EXPECT_EQ(status.code, -52008);
    EXPECT_EQ(status.jsonBuffer, nullptr);
}

TEST(ByteVector, FailedGrowthReportsMemoryFullAndChangesNothing) {
    // Too large for any heap, and too large for the word.
    for (size_t count : {SIZE_MAX / 2, SIZE_MAX - 1}) {
        SCOPED_TRACE(count);
        qverr::LocalStatus status;
        qvhtl::ByteVector vector;
        qvhtl::RepeatedByte one{1};
        // With 3 bytes present, SIZE_MAX / 2 more passes the overflow test and fails in the
        // allocation, while SIZE_MAX - 1 more fails the overflow test itself.
        vector.insert(0, 3, one, &status);
        const unsigned char* storage = vector.data;
        // Position 1 leaves a tail of two bytes, which would be displaced if anything moved before
        // the failure.
        vector.insert(1, count, one, &status);
        expectMemoryFullDocument(status);
        EXPECT_EQ(vector.data, storage);
        EXPECT_EQ(vector.capacity, 8u);
        EXPECT_EQ(bytesOf(vector), std::vector<unsigned char>(3, 1));
    }
}

TEST(MemoryFull, ReportAppendsTheAllocatorMembers) {
    qverr::LocalStatus status;
    // The report only appends error data, so the code has to be taken first.
    ASSERT_TRUE(qverr_raise(&status, qvapalerr_memoryFull));
    qverr_reportMemoryFull(&status);
    expectMemoryFullDocument(status);
}

} // namespace
