// JSON writer: buffer layout, comma placement, refusal without side effects, escaping, numbers.
#include "jsonz/writer.h"
#include "jsonz/writer_internal.h"

#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// A writer buffer of a given size, pre-filled with garbage so that every byte the writer must set
// is visibly set.
struct Buffer {
    // The size is passed only here. The vector must never be resized afterwards, because `last`
    // points into its storage.
    explicit Buffer(uint32_t size, const char* text = "{}") : bytes(size, '\xAA') {
        last = jsonz_initBuffer(bytes.data(), size, text);
    }
    char* at(size_t offset) { return bytes.data() + offset; }
    // The pointer must lie inside this buffer, so the tests rule out null before calling this.
    size_t offsetOf(const char* p) const { return size_t(p - bytes.data()); }
    // Reads up to the first NUL, so it needs a buffer whose initialisation succeeded.
    std::string text() const { return std::string(bytes.data()); }

    // Layout after the text: NUL, zero bytes, sentinel.
    void expectValidTail() const {
        // A failed ASSERT leaves only this helper, and the calling test goes on. The 2 stands for
        // the NUL and the sentinel: nine characters need at least 11 bytes.
        const size_t length = strlen(bytes.data());
        ASSERT_LE(length + 2, bytes.size());
        // Starts at the text's own NUL and stops before the sentinel. Garbage from the constructor
        // or leftovers of a shifted text would show up here.
        for (size_t i = length; i + 1 < bytes.size(); ++i) {
            EXPECT_EQ(bytes[i], '\0') << "byte " << i;
        }
        // The add calls take a position but no size, so the zero run and this closing byte are
        // what mark the free room. An insertion must leave the sentinel in place.
        EXPECT_EQ(bytes.back(), 'J');
    }

    std::vector<char> bytes;
    char* last;
};

TEST(JsonWriter, InitBufferPlacesTextZeroTailAndSentinel) {
    Buffer buffer(16);
    // The result is the position of the last character, not of the NUL. For "{}" that is offset 1,
    // the closing bracket, which is where an append goes.
    ASSERT_EQ(buffer.last, buffer.at(1));
    EXPECT_EQ(*buffer.last, '}');
    EXPECT_EQ(buffer.text(), "{}");
    for (size_t i = 2; i < 15; ++i) {
        EXPECT_EQ(buffer.bytes[i], '\0') << "byte " << i;
    }
    EXPECT_EQ(buffer.bytes[15], 'J');
}

TEST(JsonWriter, InitBufferNeedsRoomForTextNulAndSentinel) {
    // "{}" takes 2 bytes, its NUL 1 and the sentinel 1, so 4 is the minimum and 3 must be refused.
    std::vector<char> tooSmall(3, '\xAA');
    const std::vector<char> before = tooSmall;
    EXPECT_EQ(jsonz_initBuffer(tooSmall.data(), 3, "{}"), nullptr);
    // Compares the garbage bytes too, so even a partial copy of the text would fail.
    EXPECT_EQ(tooSmall, before);

    // At the minimum size the zero run is just the terminating NUL, with the sentinel directly
    // after it.
    Buffer smallest(4);
    ASSERT_EQ(smallest.last, smallest.at(1));
    EXPECT_EQ(smallest.bytes, (std::vector<char>{'{', '}', '\0', 'J'}));

    // Size 0 has to be refused before a last index is derived from it, since 0 - 1 in uint32_t is
    // 4294967295.
    EXPECT_EQ(jsonz_initBuffer(tooSmall.data(), 0, "{}"), nullptr);
    EXPECT_EQ(jsonz_initBuffer(nullptr, 16, "{}"), nullptr);
}

TEST(JsonWriter, InitBufferWithoutTextKeepsTextAndMovesSentinel) {
    // A grown buffer: the old text with its old sentinel, then uninitialised bytes.
    std::vector<char> bytes(32, '\xAA');
    // Ten bytes are the old buffer in full: 7 characters, two zeros and the sentinel at offset 9.
    // The count leaves out the literal's own NUL, so garbage starts at offset 10.
    memcpy(bytes.data(), "{\"a\":1}\0\0J", 10);
    char* last = jsonz_initBuffer(bytes.data(), 32, nullptr);
    ASSERT_EQ(last, bytes.data() + 6);
    EXPECT_STREQ(bytes.data(), "{\"a\":1}");
    // Offset 9 held the old sentinel. If it stayed there, the free room would still seem to end at
    // the old size.
    for (size_t i = 7; i < 31; ++i) {
        EXPECT_EQ(bytes[i], '\0') << "byte " << i;
    }
    EXPECT_EQ(bytes[31], 'J');
    // The grown buffer takes members up to its new end.
    EXPECT_NE(jsonz_addString(last, "b", "0123456789"), nullptr);
    // This text has 24 characters and needs 26 bytes, far more than the 10 of the old buffer, so
    // it fits only if the new sentinel is the one that counts.
    EXPECT_STREQ(bytes.data(), "{\"a\":1,\"b\":\"0123456789\"}");
}

TEST(JsonWriter, InitBufferWithoutTextRefusesTextWithoutRoom) {
    // No NUL within the buffer: nothing may be read or written beyond it.
    std::vector<char> full(8, 'x');
    const std::vector<char> before = full;
    EXPECT_EQ(jsonz_initBuffer(full.data(), 8, nullptr), nullptr);
    EXPECT_EQ(full, before);
    // A NUL but no room for the sentinel.
    std::vector<char> noSentinel = {'{', '"', 'a', '"', ':', '1', '}', '\0'};
    const std::vector<char> before2 = noSentinel;
    // Seven characters and a NUL fill all 8 bytes. The sentinel would need a ninth.
    EXPECT_EQ(jsonz_initBuffer(noSentinel.data(), 8, nullptr), nullptr);
    EXPECT_EQ(noSentinel, before2);
}

TEST(JsonWriter, InitBufferReplacesTextFromTheSameBuffer) {
    std::vector<char> bytes(16, '\xAA');
    // Eight bytes are the 7 characters plus the literal's NUL, which makes the buffer usable as
    // the text argument below.
    memcpy(bytes.data(), "{\"k\":2}", 8);
    // Source and destination are the same memory, so clearing the buffer before taking over the
    // text would destroy the text.
    ASSERT_EQ(jsonz_initBuffer(bytes.data(), 16, bytes.data()), bytes.data() + 6);
    EXPECT_STREQ(bytes.data(), "{\"k\":2}");
    EXPECT_EQ(bytes[15], 'J');
}

TEST(JsonWriter, EmptyTextGivesItsNulAsInsertionPoint) {
    Buffer buffer(8, "");
    // With no last character to point at, the position is offset 0, the NUL itself.
    ASSERT_EQ(buffer.last, buffer.at(0));
    buffer.expectValidTail();
    // With no container around it and no name, the value stands alone, without a comma.
    ASSERT_NE(jsonz_addInt(buffer.last, nullptr, 5), nullptr);
    EXPECT_EQ(buffer.text(), "5");
}

// Lets a table row choose its call. The 64-bit signed and literal calls are not listed here and
// have a test of their own.
enum class Op { String, Int, UInt, UInt64, Object };

// Arguments that an operation has no use for are ignored. The number travels as int64_t and is
// cast back to the call's type: UINT64_MAX is stored as -1 and becomes 18446744073709551615 again.
char* apply(Op op, char* at, const char* name, const char* text, int64_t number) {
    switch (op) {
    case Op::String:
        return jsonz_addString(at, name, text);
    case Op::Int:
        return jsonz_addInt(at, name, int32_t(number));
    case Op::UInt:
        return jsonz_addUInt(at, name, uint32_t(number));
    case Op::UInt64:
        return jsonz_addUInt64(at, name, uint64_t(number));
    case Op::Object:
        return jsonz_addObject(at, name);
    }
    // Reached only for a value outside the enumerators. The callers would take this null for a
    // refused insertion.
    return nullptr;
}

struct InsertCase {
    const char* initial;
    // Offset in the initial text of an opening bracket, a closing bracket or the comma after a
    // value. The character found there decides on which side of the new member a comma may go.
    size_t at;
    Op op;
    // Null for array elements, which are written without a name and colon.
    const char* name;
    const char* text;
    int64_t number;
    const char* expected;
    size_t returned; // offset of the returned position in the new text
};

// The returned offset is where the next member can go. Appending -5 as "n" at offset 8 adds a
// comma, 4 name bytes and 2 digits bytes, so it returns 8 + 7 = 15, the closing bracket.
// Prepending "b":2 at offset 0 writes 5 bytes from offset 1 and returns 6, the comma before the
// old member. Blanks next to the brackets do not count as content, so "{ }" gets no comma.
const InsertCase insertCases[] = {
    // Appending at the closing bracket.
    {"{}", 1, Op::String, "a", "b", 0, "{\"a\":\"b\"}", 8},
    {"{\"a\":\"b\"}", 8, Op::Int, "n", nullptr, -5, "{\"a\":\"b\",\"n\":-5}", 15},
    {"[]", 1, Op::String, nullptr, "a", 0, "[\"a\"]", 4},
    {"[\"a\"]", 4, Op::String, nullptr, "b", 0, "[\"a\",\"b\"]", 8},
    {"{}", 1, Op::Object, "d", nullptr, 0, "{\"d\":{}}", 7},
    {"{\"a\":1 }", 7, Op::Int, "c", nullptr, 3, "{\"a\":1 ,\"c\":3}", 13},
    {"{ }", 2, Op::Int, "c", nullptr, 3, "{ \"c\":3}", 7},
    {"[\n\t\r ]", 5, Op::UInt, nullptr, nullptr, 7, "[\n\t\r 7]", 6},
    {"[{}]", 3, Op::Int, nullptr, nullptr, 1, "[{},1]", 5},
    // Prepending at the opening bracket.
    {"{\"a\":1}", 0, Op::Int, "b", nullptr, 2, "{\"b\":2,\"a\":1}", 6},
    {"{}", 0, Op::Int, "b", nullptr, 2, "{\"b\":2}", 6},
    {"{ }", 0, Op::Int, "b", nullptr, 2, "{\"b\":2 }", 6},
    {"[{}]", 0, Op::Int, nullptr, nullptr, 1, "[1,{}]", 2},
    {"[ \n]", 0, Op::Object, nullptr, nullptr, 0, "[{} \n]", 3},
    // A bracket of the other kind does not make the container empty.
    {"[}", 0, Op::Int, nullptr, nullptr, 1, "[1,}", 2},
    {"[}", 1, Op::Int, nullptr, nullptr, 1, "[,1}", 3},
    // Inserting after a value, at the comma that follows it.
    {"{\"a\":1,\"b\":2}", 6, Op::Int, "c", nullptr, 3, "{\"a\":1,\"c\":3,\"b\":2}", 12},
    {"[1,2]", 2, Op::UInt64, nullptr, nullptr, 9, "[1,9,2]", 4},
    // Numbers at their limits.
    {"[]", 1, Op::UInt, nullptr, nullptr, 4294967295LL, "[4294967295]", 11},
    {"[]", 1, Op::Int, nullptr, nullptr, INT32_MIN, "[-2147483648]", 12},
    {"[]", 1, Op::Int, nullptr, nullptr, INT32_MAX, "[2147483647]", 11},
    {"[]", 1, Op::UInt64, nullptr, nullptr, int64_t(UINT64_MAX), "[18446744073709551615]", 21},
    {"[]", 1, Op::UInt64, nullptr, nullptr, 0, "[0]", 2},
};

TEST(JsonWriter, InsertsMembersAndPlacesCommas) {
    for (const InsertCase& c : insertCases) {
        SCOPED_TRACE(std::string(c.initial) + " -> " + c.expected);
        // 64 bytes hold any expected text in the table, so a null result is a failure here and not
        // a lack of room.
        Buffer buffer(64, c.initial);
        ASSERT_NE(buffer.last, nullptr);
        char* result = apply(c.op, buffer.at(c.at), c.name, c.text, c.number);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(buffer.text(), c.expected);
        // Checked apart from the text, because a wrong position would only do damage in the next
        // chained call.
        EXPECT_EQ(buffer.offsetOf(result), c.returned);
        buffer.expectValidTail();
    }
}

TEST(JsonWriter, NestedObjectTakesMembersOneByteBeforeItsEnd) {
    Buffer buffer(64);
    // The new text is {"d":{}} and the result is offset 7, the outer closing bracket. The inner
    // one is at offset 6.
    char* afterInner = jsonz_addObject(buffer.last, "d");
    ASSERT_NE(afterInner, nullptr);
    EXPECT_EQ(buffer.text(), "{\"d\":{}}");
    EXPECT_EQ(*(afterInner - 1), '}');
    // Inserting at the inner bracket puts 7 bytes in front of it, so the outer bracket moves from
    // offset 7 to 14 and `afterInner` no longer points to it.
    ASSERT_NE(jsonz_addString(afterInner - 1, "x", "y"), nullptr);
    EXPECT_EQ(buffer.text(), "{\"d\":{\"x\":\"y\"}}");
    // The position after the inner object moved with it and now ends the outer member list.
    char* afterInnerNow = buffer.at(strlen("{\"d\":{\"x\":\"y\"}"));
    ASSERT_NE(jsonz_addInt(afterInnerNow, "n", 1), nullptr);
    EXPECT_EQ(buffer.text(), "{\"d\":{\"x\":\"y\"},\"n\":1}");
}

TEST(JsonWriter, ChainedCallsBuildObjectWithoutTrackingCommas) {
    Buffer buffer(128);
    // Each result is the insertion point of the next call, which finds out for itself whether a
    // comma is needed.
    char* p = jsonz_addString(buffer.last, "error_constant", "qvapalerr_osFault");
    p = jsonz_addInt(p, "line", 42);
    char* inner = jsonz_addObject(p, "internal_error");
    // The check must come before `inner - 1`, as arithmetic on a null pointer would turn a refusal
    // into a bad address.
    ASSERT_NE(inner, nullptr);
    // Once this has written into the inner object, `p` and `inner` are out of date, because the
    // bytes behind the insertion have moved.
    jsonz_addUInt(jsonz_addString(inner - 1, "file", "a.cpp"), "size", 7);
    EXPECT_EQ(buffer.text(), "{\"error_constant\":\"qvapalerr_osFault\",\"line\":42,"
                             "\"internal_error\":{\"file\":\"a.cpp\",\"size\":7}}");
    buffer.expectValidTail();
}

TEST(JsonWriter, SignedSixtyFourBitNumbersAndLiteralsAreWrittenAsTheyStand) {
    Buffer buffer(128);
    char* p = jsonz_addInt64(buffer.last, "low", INT64_MIN);
    p = jsonz_addInt64(p, "high", INT64_MAX);
    p = jsonz_addLiteral(p, "yes", "true");
    // A literal goes in without quotes or escaping. An empty array can therefore be opened like an
    // empty object, with its closing bracket one byte before the result.
    char* list = jsonz_addLiteral(p, "list", "[]");
    ASSERT_NE(list, nullptr);
    jsonz_addInt64(jsonz_addInt64(list - 1, nullptr, -5), nullptr, 6);
    EXPECT_EQ(buffer.text(), "{\"low\":-9223372036854775808,\"high\":9223372036854775807,"
                             "\"yes\":true,\"list\":[-5,6]}");
    buffer.expectValidTail();
}

TEST(JsonWriter, LiteralThatDoesNotFitLeavesTheBufferAsItWas) {
    // One byte short: {"a":false} has 11 characters and needs 13 bytes with NUL and sentinel.
    Buffer buffer(12);
    const std::vector<char> before = buffer.bytes;
    EXPECT_EQ(jsonz_addLiteral(buffer.last, "a", "false"), nullptr);
    EXPECT_EQ(buffer.bytes, before);
    EXPECT_EQ(jsonz_addLiteral(nullptr, "a", "null"), nullptr);
}

// Every operation, at every buffer size up to the one that fits: refused calls leave all bytes as
// they were, and the first size that takes the member is an exact fit.
struct FitCase {
    // The fields mean the same as in InsertCase. No expected text is needed, since the test looks
    // only at refusal and at the size of the first fit.
    const char* initial;
    size_t at;
    Op op;
    const char* name;
    const char* text;
    int64_t number;
};

// In the second row the value's two bytes become 6 + 2 escaped ones. The text grows to 22
// characters, so the first size to take it must be 24.
const FitCase fitCases[] = {
    {"{}", 1, Op::String, "a", "b", 0},                             // append, no comma
    {"{\"a\":1}", 6, Op::String, "b", "\x01\"", 0},                 // append with comma, escaped value
    {"{\"a\":1}", 0, Op::Int, "b", nullptr, -12},                   // prepend with comma
    {"{\"a\":1,\"c\":3}", 6, Op::UInt, "b", nullptr, 4294967295LL}, // after a value
    {"[]", 1, Op::UInt64, nullptr, nullptr, 123456789012345LL},
    {"{\"a\":{}}", 6, Op::Object, "\n", nullptr, 0}, // into a nested object, escaped name
};

TEST(JsonWriter, RefusedInsertionLeavesBufferByteIdenticalUntilExactFit) {
    for (const FitCase& c : fitCases) {
        SCOPED_TRACE(c.initial);
        bool fitted = false;
        // Starts at the smallest size that holds the initial text, where no member can fit yet.
        // The limit of 128 ends the loop if nothing is ever accepted.
        for (uint32_t size = uint32_t(strlen(c.initial)) + 2; !fitted && size < 128; ++size) {
            Buffer buffer(size, c.initial);
            ASSERT_NE(buffer.last, nullptr);
            // Taken after initialisation, so the comparison covers text, zero run and sentinel.
            const std::vector<char> before = buffer.bytes;
            char* result = apply(c.op, buffer.at(c.at), c.name, c.text, c.number);
            if (!result) {
                // A comma written early or a gap opened before the room was checked would show up
                // here.
                EXPECT_EQ(memcmp(buffer.bytes.data(), before.data(), size), 0) << "size " << size;
                continue;
            }
            fitted = true;
            // Only the NUL and the sentinel may be left over. A larger remainder would mean that a
            // sufficient size had been refused before.
            EXPECT_EQ(strlen(buffer.bytes.data()), size - 2u) << "first fit is not exact";
            buffer.expectValidTail();
        }
        EXPECT_TRUE(fitted);
    }
}

TEST(JsonWriter, ExactFitUsesEveryByteBeforeSentinel) {
    // Nine characters, the NUL and the sentinel make 11.
    Buffer fits(11);
    char* result = jsonz_addString(fits.last, "a", "b");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(fits.text(), "{\"a\":\"b\"}");
    EXPECT_EQ(fits.bytes[9], '\0');
    EXPECT_EQ(fits.bytes[10], 'J');

    Buffer tooSmall(10);
    const std::vector<char> before = tooSmall.bytes;
    EXPECT_EQ(jsonz_addString(tooSmall.last, "a", "b"), nullptr);
    EXPECT_EQ(memcmp(tooSmall.bytes.data(), before.data(), before.size()), 0);
    EXPECT_EQ(tooSmall.text(), "{}");
}

TEST(JsonWriter, NullInsertionPointWritesNothing) {
    EXPECT_EQ(jsonz_addString(nullptr, "a", "b"), nullptr);
    EXPECT_EQ(jsonz_addInt(nullptr, "a", 1), nullptr);
    EXPECT_EQ(jsonz_addUInt(nullptr, "a", 1), nullptr);
    EXPECT_EQ(jsonz_addUInt64(nullptr, "a", 1), nullptr);
    EXPECT_EQ(jsonz_addObject(nullptr, "a"), nullptr);
    EXPECT_EQ(jsonz_makeRoom(nullptr, 1), nullptr);
    // A chain stops at its first refusal.
    Buffer buffer(8);
    const std::vector<char> before = buffer.bytes;
    // The first member would need 18 bytes and is refused. Its null is passed on to the second
    // call, so a caller may check just the end of a chain.
    EXPECT_EQ(jsonz_addInt(jsonz_addString(buffer.last, "long", "value"), "n", 1), nullptr);
    EXPECT_EQ(buffer.bytes, before);
}

TEST(JsonWriter, EscapesQuoteBackslashControlsAndDelete) {
    Buffer buffer(64, "[]");
    // The last two bytes are the UTF-8 form of one character. They pass unchanged, while 0x7F
    // before them is escaped.
    ASSERT_NE(jsonz_addString(buffer.last, nullptr, "\"\\\n\x01\x7f\xc3\xa9"), nullptr);
    EXPECT_EQ(buffer.text(), "[\"\\\"\\\\\\n\\u0001\\u007f\xc3\xa9\"]");
}

TEST(JsonWriter, EscapesEveryByteByItsClass) {
    struct Case {
        // Unsigned, so that 0x80 and 0xFF keep their values where plain char is signed.
        unsigned char byte;
        const char* escaped;
    };
    const Case cases[] = {
        {0x01, "\\u0001"}, {0x07, "\\u0007"}, {0x08, "\\b"},  {0x09, "\\t"},     {0x0A, "\\n"},
        {0x0B, "\\u000b"}, {0x0C, "\\f"},     {0x0D, "\\r"},  {0x0E, "\\u000e"}, {0x1B, "\\u001b"},
        {0x1F, "\\u001f"}, {0x20, " "},       {'"', "\\\""},  {'/', "/"},        {'\\', "\\\\"},
        {0x7E, "~"},       {0x7F, "\\u007f"}, {0x80, "\x80"}, {0xFF, "\xff"},
    };
    for (const Case& c : cases) {
        const char text[2] = {char(c.byte), '\0'};
        char out[8] = {};
        char* end = jsonz_writeEscaped(out, text);
        // The written length comes from the returned end and does not depend on a NUL in the
        // output.
        EXPECT_EQ(std::string(out, size_t(end - out)), c.escaped) << "byte " << int(c.byte);
        EXPECT_EQ(jsonz_escapedLength(text), strlen(c.escaped)) << "byte " << int(c.byte);
    }
    // Length and writer agree on every byte value.
    for (int byte = 1; byte < 256; ++byte) {
        // The 'x' shows that scanning goes on after the byte. The loop starts at 1 because a 0
        // would end the text.
        const char text[3] = {char(byte), 'x', '\0'};
        char out[16];
        EXPECT_EQ(size_t(jsonz_writeEscaped(out, text) - out), jsonz_escapedLength(text)) << byte;
    }
}

TEST(JsonWriter, CountedEscapingCoversEveryByteNulIncluded) {
    // Every byte value once, NUL first: the counted form escapes what the terminated form would stop at.
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
        all += char(byte);
    }
    // Written out by hand, because the terminated form used for the other bytes cannot be given a
    // NUL.
    std::string expected = "\\u0000";
    {
        char out[8];
        for (int byte = 1; byte < 256; ++byte) {
            const char text[2] = {char(byte), '\0'};
            expected.append(out, size_t(jsonz_writeEscaped(out, text) - out));
        }
    }
    // Six output characters per input byte is the worst case, here 256 * 6 = 1536.
    std::vector<char> out(all.size() * 6);
    char* end = jsonz_writeEscapedBytes(out.data(), all.data(), all.size());
    EXPECT_EQ(std::string(out.data(), size_t(end - out.data())), expected);
    EXPECT_EQ(jsonz_escapedSize(all.data(), all.size()), expected.size());
    EXPECT_EQ(jsonz_escapedSize("a\"b", 0), 0u);
    EXPECT_EQ(jsonz_escapedSize("a\"b", 1), 1u); // only the bytes counted
    // The letter counts 1 and the escaped quote 2.
    EXPECT_EQ(jsonz_escapedSize("a\"b", 2), 3u);
}

// Bytes to escape and bytes that pass, at every place of texts long enough to be scanned a word at
// a time, alone, in pairs and at both ends: every way of measuring and writing gives the bytes
// escaped one by one.
TEST(JsonWriter, EscapesABytePlacedAnywhereInALongerText) {
    // Includes neighbours on both sides of the class limits: 0x1F and 0x20, 0x7E and 0x7F, 0x7F
    // and 0x80.
    const unsigned char bytes[] = {0x01, 0x08, 0x0A, 0x1F, 0x20, '"', '/', '\\', 0x7E, 0x7F, 0x80, 0xFF};
    // The reference result. It passes one byte per call, so no scan over several bytes can
    // influence it.
    auto escapedByByte = [](const std::string& text) {
        std::string out;
        char piece[8];
        for (char c : text) {
            const char one[2] = {c, '\0'};
            out.append(piece, size_t(jsonz_writeEscaped(piece, one) - piece));
        }
        return out;
    };
    for (unsigned char byte : bytes) {
        // Up to 40 bytes span five 8-byte words, so the byte lands at every place in a word as
        // well as in a shorter remainder.
        for (size_t length = 1; length <= 40; ++length) {
            for (size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                text[at] = char(byte);
                // When `at` is already the last place, the byte stays alone in the text.
                if (at + 1 < length) {
                    text[length - 1] = char(byte); // a second one, at the end
                }
                const std::string expected = escapedByByte(text);
                const std::string where = "byte " + std::to_string(byte) + " at " + std::to_string(at) +
                                          " of " + std::to_string(length);

                EXPECT_EQ(jsonz_escapedLength(text.c_str()), expected.size()) << where;
                EXPECT_EQ(jsonz_escapedSize(text.data(), text.size()), expected.size()) << where;
                std::vector<char> out(expected.size() + 1, '\xAA');
                EXPECT_EQ(std::string(out.data(),
                                      size_t(jsonz_writeEscaped(out.data(), text.c_str()) - out.data())),
                          expected)
                    << where;
                EXPECT_EQ(std::string(out.data(),
                                      size_t(jsonz_writeEscapedBytes(out.data(), text.data(), text.size()) -
                                             out.data())),
                          expected)
                    << where;

                // Brackets, quotes and colon take 7 bytes, NUL and sentinel 2, so 16 leaves some
                // room to spare.
                Buffer buffer(uint32_t(2 * expected.size() + 16));
                ASSERT_NE(jsonz_addString(buffer.last, text.c_str(), text.c_str()), nullptr) << where;
                EXPECT_EQ(buffer.text(), "{\"" + expected + "\":\"" + expected + "\"}") << where;
                buffer.expectValidTail();
            }
        }
    }
}

// Numbers at every change of their count of digits, and at the ends of their types, as printf
// prints them.
TEST(JsonWriter, NumbersHaveTheirDigitsAtEveryLength) {
    std::vector<uint64_t> magnitudes = {0, UINT32_MAX, uint64_t(INT32_MAX) + 1, UINT64_MAX,
                                        uint64_t(INT64_MAX) + 1};
    // The limit keeps 10 * power from overflowing. The last round has power at 10^18 and adds
    // 10^19 - 1. A power of 100 adds 99, 100, 101 and 999.
    for (uint64_t power = 1; power <= UINT64_MAX / 10; power *= 10) {
        magnitudes.insert(magnitudes.end(), {power - 1, power, power + 1, 10 * power - 1});
    }
    // 10^19 is the first number with 20 digits. The loop stops before adding it.
    magnitudes.push_back(10000000000000000000u);
    for (uint64_t value : magnitudes) {
        char expected[32];
        Buffer buffer(64, "[]");
        char* p = jsonz_addUInt64(buffer.last, nullptr, value);
        snprintf(expected, sizeof expected, "[%" PRIu64 "]", value);
        // Values that fit 32 bits also go through the 32-bit call, as a second element behind the
        // first.
        if (value <= UINT32_MAX) {
            p = jsonz_addUInt(p, nullptr, uint32_t(value));
            snprintf(expected, sizeof expected, "[%" PRIu64 ",%u]", value, unsigned(value));
        }
        EXPECT_EQ(buffer.text(), expected) << value;

        // Magnitudes up to 2^63 have a negative counterpart in int64_t; INT64_MIN belongs to the
        // largest.
        if (value <= uint64_t(INT64_MAX) + 1) {
            // Subtracting in unsigned arithmetic avoids signed overflow: for 2^63 the difference
            // is 2^63 again, which converts to INT64_MIN.
            const int64_t negative = value == 0 ? 0 : int64_t(0 - value);
            Buffer signedBuffer(64, "[]");
            p = jsonz_addInt64(signedBuffer.last, nullptr, negative);
            snprintf(expected, sizeof expected, "[%" PRId64 "]", negative);
            // The same limit for 32 bits: 2^31 becomes INT32_MIN.
            if (value <= uint64_t(INT32_MAX) + 1) {
                p = jsonz_addInt(p, nullptr, int32_t(negative));
                snprintf(expected, sizeof expected, "[%" PRId64 ",%i]", negative, int(int32_t(negative)));
            }
            EXPECT_EQ(signedBuffer.text(), expected) << negative;
        }
    }
}

TEST(JsonWriter, EscapesNamesLikeValues) {
    Buffer buffer(64);
    ASSERT_NE(jsonz_addInt(buffer.last, "a\"b\x1b", 1), nullptr);
    EXPECT_EQ(buffer.text(), "{\"a\\\"b\\u001b\":1}");
    EXPECT_EQ(jsonz_memberNameLength("a\"b\x1b"), 1u + 2u + 1u + 6u + 3u);
    EXPECT_EQ(jsonz_memberNameLength(nullptr), 0u);
}

TEST(JsonWriter, MemberNameWritesQuotesAndColonOrNothing) {
    char out[16] = {};
    char* end = jsonz_writeMemberName(out, "k\t");
    EXPECT_EQ(std::string(out, size_t(end - out)), "\"k\\t\":");
    // A null name gives back the start position, matching the length of 0, so array elements need
    // no special case.
    EXPECT_EQ(jsonz_writeMemberName(out, nullptr), out);
}

TEST(JsonWriter, MakeRoomOpensGapAndPlacesComma) {
    struct Case {
        // The requested 3 bytes are for the member alone, and a comma comes on top. For {"a":1} at
        // offset 6 the comma takes offset 6 and the member starts at 7. At offset 0 the member
        // starts at 1 and the comma follows at 4.
        const char* initial;
        size_t at;
        const char* afterGap; // text with the gap filled by '#'
        size_t member;        // offset where the member goes
    };
    const Case cases[] = {
        {"{}", 1, "{###}", 1},
        {"{\"a\":1}", 6, "{\"a\":1,###}", 7},
        {"{\"a\":1}", 0, "{###,\"a\":1}", 1},
        {"[1,2]", 2, "[1,###,2]", 3},
        {"", 0, "###", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initial);
        Buffer buffer(32, c.initial);
        char* member = jsonz_makeRoom(buffer.at(c.at), 3);
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(buffer.offsetOf(member), c.member);
        // Filling the gap completes the text. The comma is already in place, so the caller writes
        // only the bytes it asked for.
        memset(member, '#', 3);
        EXPECT_EQ(buffer.text(), c.afterGap);
        buffer.expectValidTail();
    }
}

} // namespace
