// JSON reader: parse results and error positions, member lookup, accessors and decoding.
#include "jsonz/reader.h"
#include "jsonz/reader_internal.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// One refused text. The code is the number expected in the record's length field, and the offset
// is where its text field must point, counted from the start of the input.
struct ErrorCase {
    const char* text;
    size_t code;
    ptrdiff_t offset;
};

const ErrorCase errorCases[] = {
    // Nothing a value can begin with: the string parser's error, tried first.
    {"", 2, 0},
    {" \t\r\n", 2, 4},
    {"tru", 2, 0},
    {"nul", 2, 0},
    {"x", 2, 0},
    {"]", 2, 0},
    {"1e", 2, 0},
    {"-e", 2, 0},
    {"+1", 2, 0},
    // Strings.
    {"\"abc", 2, 4},
    {"\"a\tb\"", 2, 2},
    {"\"a\x1f\"", 2, 2},
    {"\"\\q\"", 7, 2},
    {"\"\\u12G4\"", 7, 5},
    {"\"\\u12", 7, 5},
    {"\"\\", 7, 2},
    {"\"\\U0041\"", 7, 2},
    // Objects.
    {"{", 3, 1},
    {"{ \n", 3, 3},
    {"{\"a\":1", 3, 6},
    {"{\"a\":1 ", 3, 7},
    {"{\"a\":1,", 2, 7},
    {"{\"a\":1,}", 8, 7},
    {"{\"a\":1, }", 8, 8},
    {"{\"a\" 1}", 5, 5},
    {"{\"a\"}", 5, 4},
    {"{\"a\":1 \"b\":2}", 6, 7},
    {"{\"a\":1]", 6, 6},
    {"{\"a\":}", 2, 5},
    {"{\"a\":", 2, 5},
    {"{1:2}", 2, 1},
    {"{,}", 2, 1},
    {"{\"a\":\"x", 2, 7},
    {"{\"a\":1e}", 2, 5},
    // Arrays.
    {"[", 4, 1},
    {"[1", 4, 2},
    {"[1,", 2, 3},
    {"[1,]", 8, 3},
    {"[1 2]", 6, 3},
    {"[1}", 6, 2},
    {"[,]", 2, 1},
    // The error found deepest inside wins.
    {"{\"a\":[1,{\"b\":tru}]}", 2, 13},
    {"[[[\"\\x\"]]]", 7, 5},
};

TEST(JsonReader, ParseErrorsCarryCodeAndPosition) {
    for (const ErrorCase& c : errorCases) {
        SCOPED_TRACE(c.text);
        jsonz_Value value;
        // Fills the record with a pattern first, so the fields checked below must have been
        // written by the parser and cannot pass by happening to be zero.
        memset(&value, 0x55, sizeof value);
        EXPECT_EQ(jsonz_parse(c.text, &value), nullptr);
        EXPECT_EQ(value.type, jsonz_typeNone);
        EXPECT_EQ(value.length, c.code);
        EXPECT_EQ(value.text - c.text, c.offset);
    }
}

// A null text is refused like any other failure, with the error in the record, but there is no
// position to report, so the text field is null. Leaving out the record as well must also be
// accepted.
TEST(JsonReader, NullTextIsValueExpected) {
    jsonz_Value value;
    EXPECT_EQ(jsonz_parse(nullptr, &value), nullptr);
    EXPECT_EQ(value.type, jsonz_typeNone);
    EXPECT_EQ(value.length, size_t(jsonz_errorValueExpected));
    EXPECT_EQ(value.text, nullptr);
    EXPECT_EQ(jsonz_parse(nullptr, nullptr), nullptr);
}

// Describes one accepted value. A textOffset of -1 means that the record's position is not
// checked.
struct ValueCase {
    const char* text;
    jsonz_Type type;
    ptrdiff_t end;        // offset of the returned position
    ptrdiff_t textOffset; // string, number, container: where the record points
    size_t length;        // string and number
    bool isFloat;
};

// A string record points behind the opening quote and counts raw bytes, with escapes undecoded.
// For " \"a\\\"b\"" the quote is at 1, the record starts at 2 with length 4, and parsing ends at
// 7, behind the closing quote. Numbers stop at the first byte that cannot continue them, so
// "1.2.3" ends after "1.2".
const ValueCase valueCases[] = {
    {"\"\"", jsonz_typeString, 2, 1, 0, false},
    {" \"a\\\"b\"", jsonz_typeString, 7, 2, 4, false},
    {"\"\\/\\b\\f\\n\\r\\t\\u00aF\"", jsonz_typeString, 20, 1, 18, false},
    {"\"\x7f\xc3\xa9\xff\"", jsonz_typeString, 6, 1, 4, false},
    {"-", jsonz_typeNumber, 1, 0, 1, false},
    {"0", jsonz_typeNumber, 1, 0, 1, false},
    {"010", jsonz_typeNumber, 3, 0, 3, false},
    {"-12x", jsonz_typeNumber, 3, 0, 3, false},
    {"1.", jsonz_typeNumber, 2, 0, 2, true},
    {"1.25", jsonz_typeNumber, 4, 0, 4, true},
    {"1e+", jsonz_typeNumber, 3, 0, 3, true},
    {"1E3", jsonz_typeNumber, 3, 0, 3, true},
    {"-2.5e-3,", jsonz_typeNumber, 7, 0, 7, true},
    {"1.2.3", jsonz_typeNumber, 3, 0, 3, true},
    {"{}", jsonz_typeObject, 2, 0, 0, false},
    {"{\"a\":1}xyz", jsonz_typeObject, 7, 0, 0, false},
    {"\n{ \"a\" : [ 1 , {} ] , \"b\" : null }", jsonz_typeObject, 34, 1, 0, false},
    {"[]", jsonz_typeArray, 2, 0, 0, false},
    {"[ ]", jsonz_typeArray, 3, 0, 0, false},
    {"[[],{},\"\",0,true,false,null]", jsonz_typeArray, 28, 0, 0, false},
    {"null", jsonz_typeNull, 4, -1, 0, false},
    {"nullx", jsonz_typeNull, 4, -1, 0, false},
};

TEST(JsonReader, ParseDescribesValueAndStopsAfterIt) {
    for (const ValueCase& c : valueCases) {
        SCOPED_TRACE(c.text);
        jsonz_Value value;
        const char* end = jsonz_parse(c.text, &value);
        // Fatal, because the offsets below are computed from this pointer.
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end - c.text, c.end);
        EXPECT_EQ(value.type, c.type);
        if (c.textOffset >= 0) {
            EXPECT_EQ(value.text - c.text, c.textOffset);
        }
        // For the other kinds the table's 0 is only a filler, not an expected length.
        if (c.type == jsonz_typeString || c.type == jsonz_typeNumber) {
            EXPECT_EQ(value.length, c.length);
        }
        if (c.type == jsonz_typeNumber) {
            EXPECT_EQ(value.isFloat, c.isFloat);
        }
        // Without a record only the position comes back.
        EXPECT_EQ(jsonz_parse(c.text, nullptr), end);
    }
}

// A literal needs no delimiter after it, just as "nullx" is accepted in valueCases. Whether the
// next byte may follow is left to whoever continues from the returned position.
TEST(JsonReader, BooleanRecordHoldsItsValueAndIgnoresFollowingByte) {
    jsonz_Value value;
    const char* text = "truex";
    EXPECT_EQ(jsonz_parse(text, &value), text + 4);
    EXPECT_EQ(value.type, jsonz_typeBool);
    EXPECT_TRUE(value.boolean);
    text = "false";
    EXPECT_EQ(jsonz_parse(text, &value), text + 5);
    EXPECT_EQ(value.type, jsonz_typeBool);
    EXPECT_FALSE(value.boolean);
}

// jsonz_parseValue tries the parsers of the single kinds in turn and keeps the error whose
// position lies furthest into the text. The last argument is the number of containers already open
// around the value.
TEST(JsonReader, DispatchKeepsTheErrorThatGotFurthest) {
    // The object parser gets past "{", beyond the string parser's error at the first byte.
    jsonz_Value value;
    const char* text = "{";
    EXPECT_EQ(jsonz_parseValue(text, &value, 0), nullptr);
    EXPECT_EQ(value.length, size_t(jsonz_errorCurlyBracketExpected));
    EXPECT_EQ(value.text, text + 1);
    // The string parser's error inside the string beats the object and array errors at the quote.
    text = "\"ab";
    EXPECT_EQ(jsonz_parseValue(text, &value, 0), nullptr);
    EXPECT_EQ(value.length, size_t(jsonz_errorDoubleQuoteExpected));
    EXPECT_EQ(value.text, text + 3);
}

// Number, boolean and null parsers record no error of their own, so a cut literal such as "tru" or
// an incomplete "1e" is reported as a missing quote at its first byte.
TEST(JsonReader, DispatchTieGoesToTheStringParser) {
    // String (2), object (3) and array (4) all fail at the first byte; the first one tried wins.
    for (const char* text : {"x", "tru", "fals", "nul", "1e", "-E", "}", ""}) {
        SCOPED_TRACE(text);
        jsonz_Value value;
        EXPECT_EQ(jsonz_parseValue(text, &value, 0), nullptr);
        EXPECT_EQ(value.type, jsonz_typeNone);
        EXPECT_EQ(value.length, size_t(jsonz_errorDoubleQuoteExpected));
        EXPECT_EQ(value.text, text);
    }
}

// Skipping is done by jsonz_parse, so anyone calling jsonz_parseValue directly must first move to
// the value's first byte.
TEST(JsonReader, DispatchDoesNotSkipWhiteSpace) {
    jsonz_Value value;
    const char* text = " 1";
    EXPECT_EQ(jsonz_parseValue(text, &value, 0), nullptr);
    EXPECT_EQ(value.text, text);
    EXPECT_EQ(jsonz_parse(text, &value), text + 2);
}

// Number, boolean and null parsers store their type even when they fail, so only the returned
// pointer tells success from failure. The string, object and array parsers below do fill in an
// error code, and that code depends on the parser, not on the text.
TEST(JsonReader, SingleKindParsersSetTypeAndRecordNoError) {
    jsonz_Value value;
    EXPECT_EQ(jsonz_parseNumber("x", &value), nullptr);
    EXPECT_EQ(value.type, jsonz_typeNumber);
    EXPECT_EQ(jsonz_parseNumber("1e", &value), nullptr);
    EXPECT_EQ(value.type, jsonz_typeNumber);
    EXPECT_EQ(jsonz_parseBool("tru", &value), nullptr);
    EXPECT_EQ(value.type, jsonz_typeBool);
    EXPECT_EQ(jsonz_parseNull("nil", &value), nullptr);
    EXPECT_EQ(value.type, jsonz_typeNull);

    const char* text = "x";
    EXPECT_EQ(jsonz_parseString(text, &value), nullptr);
    EXPECT_EQ(value.length, size_t(jsonz_errorDoubleQuoteExpected));
    EXPECT_EQ(jsonz_parseObject(text, &value, 0), nullptr);
    EXPECT_EQ(value.length, size_t(jsonz_errorCurlyBracketExpected));
    EXPECT_EQ(value.text, text);
    EXPECT_EQ(jsonz_parseArray(text, &value, 0), nullptr);
    EXPECT_EQ(value.length, size_t(jsonz_errorSquareBracketExpected));
    EXPECT_EQ(value.text, text);
}

// Shows where each step hands over to the next: a key ends at the first byte of its value (6), a
// member value followed by a comma ends at the next key (12), and the last one ends on the closing
// bracket itself (17), which is left for the caller to consume.
TEST(JsonReader, InternalParsersAcceptNoRecord) {
    const char* members = "\"k\" : [1] , \"n\":2}";
    EXPECT_EQ(jsonz_parseKey(members, nullptr), members + 6);
    EXPECT_EQ(jsonz_parseMemberValue(members + 6, nullptr, 1), members + 12);
    EXPECT_EQ(jsonz_parseMemberValue(members + 16, nullptr, 1), members + 17);
    const char* elements = "1 , 2]";
    EXPECT_EQ(jsonz_parseElement(elements, nullptr, 1), elements + 4);
    EXPECT_EQ(jsonz_parseElement(elements + 4, nullptr, 1), elements + 5);
    const char* string = "\"s\"x";
    EXPECT_EQ(jsonz_parseString(string, nullptr), string + 3);
    EXPECT_EQ(jsonz_parseValue(string, nullptr, 0), string + 3);
    const char* number = "12,";
    EXPECT_EQ(jsonz_parseNumber(number, nullptr), number + 2);
    const char* literal = "null";
    EXPECT_EQ(jsonz_parseNull(literal, nullptr), literal + 4);
    // A text of another kind is refused, without a record to report it in.
    EXPECT_EQ(jsonz_parseBool(literal, nullptr), nullptr);
}

// Success returns the first byte of the value, behind the colon and the white space on both sides
// of it. The record describes the raw key: one plain byte and a six-byte escape give length 7,
// although the key decodes to two characters.
TEST(JsonReader, KeyNeedsColonAfterWhiteSpace) {
    jsonz_Value value;
    const char* text = "\"a\\u0062\"\t:\n 5";
    EXPECT_EQ(jsonz_parseKey(text, &value), text + 13);
    EXPECT_EQ(value.type, jsonz_typeString);
    EXPECT_EQ(value.text, text + 1);
    EXPECT_EQ(value.length, 7u);
    text = "\"a\" ;";
    EXPECT_EQ(jsonz_parseKey(text, &value), nullptr);
    EXPECT_EQ(value.length, size_t(jsonz_errorColonExpected));
    EXPECT_EQ(value.text, text + 4);
}

// After a member's value the parser takes either a comma and the white space after it, or stops at
// the closing bracket. In "1 ,\n}" the error is placed at the bracket at 4, behind the comma that
// promised another member. An error in the value itself, as in "x,", is passed on unchanged.
TEST(JsonReader, SeparatorAfterMemberValue) {
    struct Case {
        const char* text;
        ptrdiff_t end; // -1: error
        size_t code;
        ptrdiff_t errorOffset;
    };
    const Case cases[] = {
        {"1 , \"b\"", 4, 0, 0}, {"1}", 1, 0, 0},   {"1 ,\n}", -1, 8, 4},
        {"1 ", -1, 3, 2},       {"1 ]", -1, 6, 2}, {"x,", -1, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        jsonz_Value value;
        // Level 1, because a member value is always inside at least its own object.
        const char* end = jsonz_parseMemberValue(c.text, &value, 1);
        if (c.end >= 0) {
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(end - c.text, c.end);
        } else {
            EXPECT_EQ(end, nullptr);
            EXPECT_EQ(value.length, c.code);
            EXPECT_EQ(value.text - c.text, c.errorOffset);
        }
    }
    // Arrays report the end of the text with their own code.
    jsonz_Value value;
    EXPECT_EQ(jsonz_parseElement("1 ", &value, 1), nullptr);
    EXPECT_EQ(value.length, size_t(jsonz_errorSquareBracketExpected));
    // A bracket of the wrong kind does not close the array, so it counts as a missing comma,
    // unlike the end of the text above.
    EXPECT_EQ(jsonz_parseElement("1 }", &value, 1), nullptr);
    EXPECT_EQ(value.length, size_t(jsonz_errorCommaExpected));
}

// Wraps the number 1 in the given number of containers: nested("[", "]", 2) gives "[[1]]", and a
// depth of 0 gives just "1".
std::string nested(const std::string& open, const std::string& close, size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) {
        text += open;
    }
    text += "1";
    for (size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

TEST(JsonReader, NestingUpToTheBoundParses) {
    for (const auto& brackets : {std::make_pair("[", "]"), std::make_pair("{\"a\":", "}")}) {
        const std::string text = nested(brackets.first, brackets.second, JSONZ_MAX_DEPTH);
        SCOPED_TRACE(brackets.first);
        jsonz_Value value;
        EXPECT_EQ(jsonz_parse(text.c_str(), &value), text.c_str() + text.size());
        // jsonz_containerEnd returns the closing bracket itself, while jsonz_parse returns the
        // position behind it, hence the difference of one.
        EXPECT_EQ(jsonz_containerEnd(text.c_str()), text.c_str() + text.size() - 1);
    }
}

TEST(JsonReader, NestingBeyondTheBoundFailsAtTheBracket) {
    for (const auto& brackets : {std::make_pair("[", "]"), std::make_pair("{\"a\":", "}")}) {
        const std::string text = nested(brackets.first, brackets.second, JSONZ_MAX_DEPTH + 1);
        SCOPED_TRACE(brackets.first);
        jsonz_Value value;
        EXPECT_EQ(jsonz_parse(text.c_str(), &value), nullptr);
        EXPECT_EQ(value.type, jsonz_typeNone);
        EXPECT_EQ(value.length, size_t(jsonz_errorNestingTooDeep));
        // The refused bracket is preceded by exactly JSONZ_MAX_DEPTH complete openings, so the
        // offset is that count times the length of one opening: one byte for arrays, five for
        // objects.
        EXPECT_EQ(value.text - text.c_str(), ptrdiff_t(JSONZ_MAX_DEPTH * strlen(brackets.first)));
        EXPECT_EQ(jsonz_containerEnd(text.c_str()), nullptr);
    }
}

// Nested values are parsed by recursion, so the depth check has to stop at the bound instead of
// following the input down. With one byte for each level, the error offset equals JSONZ_MAX_DEPTH.
TEST(JsonReader, MillionOpeningBracketsFailWithoutExhaustingTheStack) {
    const std::string text(1000000, '[');
    jsonz_Value value;
    EXPECT_EQ(jsonz_parse(text.c_str(), &value), nullptr);
    EXPECT_EQ(value.length, size_t(jsonz_errorNestingTooDeep));
    EXPECT_EQ(value.text - text.c_str(), JSONZ_MAX_DEPTH);
    EXPECT_EQ(jsonz_containerEnd(text.c_str()), nullptr);
    const std::string member = "{\"a\":" + text;
    // To reach a second member the lookup must first parse the value of "a", and the depth error
    // there ends the search.
    EXPECT_EQ(jsonz_findMember(member.c_str(), "b"), nullptr);
}

TEST(JsonReader, MemberValuesCountTheObjectTowardsTheBound) {
    // findMember parses member values inside the object, which is the first level.
    const std::string deepest = nested("[", "]", JSONZ_MAX_DEPTH - 1);
    // The object and the arrays inside it make exactly JSONZ_MAX_DEPTH levels. Because "b" comes
    // second, finding it proves that the value of "a" was parsed in full.
    const std::string fits = "{\"a\":" + deepest + ",\"b\":7}";
    EXPECT_EQ(jsonz_getInt(jsonz_findMember(fits.c_str(), "b"), 0, nullptr), 7);
    // One more array exceeds the bound by one. Had the lookup counted from the value instead of
    // the object, it would accept this text while jsonz_containerEnd refuses it.
    const std::string tooDeep = "{\"a\":[" + deepest + "],\"b\":7}";
    EXPECT_EQ(jsonz_findMember(tooDeep.c_str(), "b"), nullptr);
    EXPECT_EQ(jsonz_containerEnd(tooDeep.c_str()), nullptr);
}

// The whole container is parsed to find its end, so an error inside gives null rather than the
// nearest bracket. Text after the container is ignored, but white space before it is not skipped,
// so the pointer must be at the opening bracket.
TEST(JsonReader, ContainerEndFindsClosingBracket) {
    struct Case {
        const char* text;
        ptrdiff_t end; // -1: null
    };
    const Case cases[] = {
        {"{\"a\":[1,2]}", 10},
        {"[1,{\"b\":[]}] trailing", 11},
        {"{}", 1},
        {"[ ]", 2},
        {"{\"a\":}", -1},
        {"[1,]", -1},
        {" {}", -1},
        {"1", -1},
        {"\"{}\"", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* end = jsonz_containerEnd(c.text);
        if (c.end < 0) {
            EXPECT_EQ(end, nullptr);
        } else {
            EXPECT_EQ(end - c.text, c.end);
        }
    }
    EXPECT_EQ(jsonz_containerEnd(nullptr), nullptr);
}

// The offset is that of the first byte of the value found, with white space after the colon
// already skipped.
struct FindCase {
    const char* text;
    const char* name;
    ptrdiff_t offset; // -1: not found
};

const FindCase findCases[] = {
    {"{\"a\":1,\"a\":2}", "a", 5},
    {"{\"x\":{\"a\":1}}", "a", -1},
    {"{\"b\":[1,2,],\"a\":1}", "a", -1},
    {" \n\t{ \"a\" : 7}", "a", 11},
    {"[{\"a\":1}]", "a", -1},
    {"\"a\"", "a", -1},
    {"{}", "a", -1},
    {"{ }", "a", -1},
    {"{\"a\":1 , \"b\" : 2}", "b", 15},
    {"{\"ab\":1}", "a", -1},
    {"{\"a\":1}", "ab", -1},
    {"{\"a\":1}", "", -1},
    {"{\"\":1}", "", 4},
    {"{\"a\\u0062\":1}", "ab", 11},
    {"{\"\\u00e9\":1}", "\xc3\xa9", 10},
    {"{\"\xc3\xa9\":1}", "\xc3\xa9", 6},
    {"{\"a\\\"b\":1}", "a\"b", 8},
    // A key decodes only up to a decoded NUL.
    {"{\"a\\u0000b\":1}", "a", 12},
    // Only members before the match are parsed.
    {"{\"a\":1,\"b\":tru}", "a", 5},
    {"{\"a\":1,\"b\":tru}", "b", 11},
    {"{\"a\":tru,\"b\":1}", "b", -1},
    {"{\"a\":1", "a", 5},
    {"{\"a\":{\"b\":1},\"c\":[1,{}],\"d\":null}", "d", 28},
};

TEST(JsonReader, FindMemberLocatesFirstTopLevelValue) {
    for (const FindCase& c : findCases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.name);
        const char* found = jsonz_findMember(c.text, c.name);
        if (c.offset < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found - c.text, c.offset);
        }
    }
    // A null text gives null, which the accessors accept in turn, so lookups and accessors can be
    // chained without a check between them.
    EXPECT_EQ(jsonz_findMember(nullptr, "a"), nullptr);
}

// The raw key is decoded while it is compared, and a failing escape ends it like the end of the
// text: "a\\q" equals "a" but not "ab". All bytes of a decoded character take part, so a name
// holding only the first three of the four bytes of an emoji does not match.
TEST(JsonReader, KeyComparisonDecodesTheRawKey) {
    struct Case {
        const char* name;
        const char* raw;
        bool equal;
    };
    const Case cases[] = {
        {"ab", "ab", true},
        {"ab", "a\\u0062", true},
        {"a/b", "a\\/b", true},
        {"a", "ab", false},
        {"ab", "a", false},
        {"", "", true},
        {"a\n", "a\\n", true},
        {"a", "a\\u0000", true},
        {"a", "a\\q", true},
        {"ab", "a\\q", false},
        {"\xf0\x9f\x98\x80", "\\ud83d\\ude00", true},
        {"\xf0\x9f\x98", "\\ud83d\\ude00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.raw);
        EXPECT_EQ(jsonz_keyEquals(c.name, c.raw, strlen(c.raw)), c.equal);
    }
    // The raw length bounds the key; bytes after it do not take part.
    EXPECT_TRUE(jsonz_keyEquals("ab", "abc", 2));
    // Three bytes cut the escape after its backslash. The key then decodes to "ab" alone, and the
    // line feed in the name has no counterpart.
    EXPECT_FALSE(jsonz_keyEquals("ab\n", "ab\\n", 3));
    // A raw NUL ends the key like a decoded one.
    EXPECT_TRUE(jsonz_keyEquals("a", "a\0b", 3));
    // The NUL ends the key only after "ab", so the shorter name does not match.
    EXPECT_FALSE(jsonz_keyEquals("a", "ab\0", 3));
}

// The returned text points into the document and is not terminated, so it may only be used with
// its length. The end position is behind the closing quote: the raw bytes fill 6 to 9, the quote
// is at 10 and the end is 11.
TEST(JsonReader, GetStringReturnsRawTextThatUnescapeDecodes) {
    const char* text = "{\"s\":\"a\\\"b\",\"n\":1}";
    size_t length = 0;
    const char* end = nullptr;
    const char* raw = jsonz_getString(jsonz_findMember(text, "s"), "dflt", &length, &end);
    ASSERT_EQ(raw, text + 6);
    EXPECT_EQ(std::string(raw, length), "a\\\"b");
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(end, text + 11);

    char out[5];
    memset(out, 'x', sizeof out);
    char* nul = jsonz_unescape(raw, length, out);
    ASSERT_EQ(nul, out + 3);
    EXPECT_STREQ(out, "a\"b");
}

TEST(JsonReader, GetStringGivesDefaultForOtherKinds) {
    const char* text = "{\"n\":1,\"t\":true}";
    for (const char* name : {"n", "t", "missing"}) {
        SCOPED_TRACE(name);
        // Preset to values that would be wrong, so the test sees that both outputs are written for
        // the default too: the length becomes that of the default and the end becomes null.
        size_t length = 99;
        const char* end = text;
        EXPECT_STREQ(jsonz_getString(jsonz_findMember(text, name), "eth0", &length, &end), "eth0");
        EXPECT_EQ(length, 4u);
        EXPECT_EQ(end, nullptr);
    }
    size_t length = 99;
    // A null default is allowed and has length 0. The end pointer may be left out.
    EXPECT_EQ(jsonz_getString(nullptr, nullptr, &length, nullptr), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(jsonz_getString("\"unterminated", "", &length, nullptr), "");
}

// The decoded length is stated separately because it also holds for failures, where it is the
// number of bytes written before the bad escape.
struct UnescapeCase {
    const char* raw;
    size_t rawLength; // 0: strlen
    const char* decoded;
    size_t decodedLength;
    bool complete;
};

const UnescapeCase unescapeCases[] = {
    {"plain", 0, "plain", 5, true},
    {"", 0, "", 0, true},
    {"\\\"\\/\\\\\\b\\f\\n\\r\\t", 0, "\"/\\\b\f\n\r\t", 8, true},
    {"\\u0041", 0, "A", 1, true},
    {"\\u00e9", 0, "\xc3\xa9", 2, true},
    {"\\u20AC", 0, "\xe2\x82\xac", 3, true},
    {"\\uffff", 0, "\xef\xbf\xbf", 3, true},
    {"\\ud83d\\ude00", 0, "\xf0\x9f\x98\x80", 4, true},
    {"x\\uD83D\\uDE00y", 0, "x\xf0\x9f\x98\x80y", 6, true},
    {"\\udbff\\udfff", 0, "\xf4\x8f\xbf\xbf", 4, true},
    {"\xc3\xa9", 0, "\xc3\xa9", 2, true},
    // Only rawLength bytes are decoded.
    {"abcdef", 3, "abc", 3, true},
    // Failures keep the part decoded before them.
    {"\\u0000", 0, "", 0, false},
    {"ab\\u0000cd", 0, "ab", 2, false},
    {"\\ud800", 0, "", 0, false},
    {"a\\ud800x", 0, "a", 1, false},
    {"\\ud800\\u0041", 0, "", 0, false},
    {"\\ud800\\ud800", 0, "", 0, false},
    {"\\udc00\\udc00", 0, "", 0, false},
    {"\\ude00", 0, "", 0, false},
    {"ab\\q", 0, "ab", 2, false},
    {"ab\\", 0, "ab", 2, false},
    {"\\u12", 0, "", 0, false},
    {"\\u12g4", 0, "", 0, false},
    {"\\u00e9", 5, "", 0, false},
    {"ab\\n", 3, "ab", 2, false},
};

TEST(JsonReader, UnescapeDecodesEscapesToUtf8) {
    for (const UnescapeCase& c : unescapeCases) {
        SCOPED_TRACE(c.raw);
        const size_t rawLength = c.rawLength ? c.rawLength : strlen(c.raw);
        // The smallest buffer the function allows, filled with x so that the terminating NUL
        // checked below must come from the decoder. It is written after a failure too, which keeps
        // the partial result usable as a string.
        std::string out(rawLength + 1, 'x');
        char* end = jsonz_unescape(c.raw, rawLength, &out[0]);
        EXPECT_EQ(end != nullptr, c.complete);
        if (end) {
            EXPECT_EQ(end, &out[0] + c.decodedLength);
        }
        EXPECT_EQ(out[c.decodedLength], '\0');
        // Compared by length, so that the partial output of a failed decoding is checked exactly
        // like a complete one.
        EXPECT_EQ(out.substr(0, c.decodedLength), std::string(c.decoded, c.decodedLength));
    }
}

// One escape can yield several bytes, but each call returns one. The first call gives 0xC3 and
// keeps 0xA9 in pending, so the end may be reported only after pending is empty. A returned 0 has
// two meanings: with a null cursor the text is finished, with a cursor still set the decoding
// failed.
TEST(JsonReader, UnescaperHandsOutPendingBytesBeforeEnd) {
    jsonz_Unescaper decoder = {0, 6, "\\u00e9"};
    EXPECT_EQ(jsonz_unescaperNext(&decoder), 0xC3);
    EXPECT_NE(decoder.pending, 0u);
    EXPECT_EQ(jsonz_unescaperNext(&decoder), 0xA9);
    EXPECT_EQ(decoder.pending, 0u);
    EXPECT_NE(decoder.cursor, nullptr);
    EXPECT_EQ(jsonz_unescaperNext(&decoder), 0);
    EXPECT_EQ(decoder.cursor, nullptr);

    jsonz_Unescaper failing = {0, 2, "\\x"};
    EXPECT_EQ(jsonz_unescaperNext(&failing), 0);
    EXPECT_NE(failing.cursor, nullptr);
}

// Only the literals true and false count. The string "true", the number 1 and null give the
// default, as does a missing member.
TEST(JsonReader, GetBoolReadsOnlyBooleans) {
    const char* text = "{\"on\":true,\"off\":false,\"s\":\"true\",\"n\":1,\"z\":null}";
    const char* end = nullptr;
    EXPECT_TRUE(jsonz_getBool(jsonz_findMember(text, "on"), false, &end));
    EXPECT_EQ(end, strstr(text, ",\"off\""));
    EXPECT_FALSE(jsonz_getBool(jsonz_findMember(text, "off"), true, &end));
    EXPECT_NE(end, nullptr);
    for (const char* name : {"s", "n", "z", "missing"}) {
        SCOPED_TRACE(name);
        end = text;
        // Asked with both defaults, so that a fixed answer could not pass for the default. The end
        // becomes null to show that nothing was read.
        EXPECT_TRUE(jsonz_getBool(jsonz_findMember(text, name), true, &end));
        EXPECT_EQ(end, nullptr);
        EXPECT_FALSE(jsonz_getBool(jsonz_findMember(text, name), false, nullptr));
    }
}

// Expected results of both integer accessors: jsonz_getInt detects octal and hexadecimal by
// prefix, jsonz_getDecimalInt reads every number in base ten.
struct IntCase {
    const char* text;
    bool converts; // by the "%i" rules
    int32_t value; // by the "%i" rules
    bool convertsDecimal;
    int32_t decimal; // by the "%d" rules
};

// The prefix decides the base: "010" is 8 or 10, and "09" is 0 under "%i" because 9 is no octal
// digit and reading stops before it. "020000000000" is 2 * 8^10 = 2^31, one above INT32_MAX, and
// is also too large in decimal. Fractions are cut towards zero before the range is judged, so
// "2147483647.9" still fits while "2147483648.0" does not.
const IntCase intCases[] = {
    {"0", true, 0, true, 0},
    {"42", true, 42, true, 42},
    {" -7 ", true, -7, true, -7},
    {"010", true, 8, true, 10},
    {"09", true, 0, true, 9},
    {"-010", true, -8, true, -10},
    // Read from the number's first byte, as the scanner would: "0x1F" reads on past the number "0".
    {"0x1F", true, 31, true, 0},
    {"2147483647", true, INT32_MAX, true, INT32_MAX},
    {"-2147483648", true, INT32_MIN, true, INT32_MIN},
    {"2147483648", false, 0, false, 0},
    {"-2147483649", false, 0, false, 0},
    {"99999999999999999999", false, 0, false, 0},
    {"020000000000", false, 0, false, 0},
    {"-", false, 0, false, 0},
    {"1.", true, 1, true, 1},
    {"1e+", true, 1, true, 1},
    {"2.9", true, 2, true, 2},
    {"-2.9", true, -2, true, -2},
    {"1E3", true, 1000, true, 1000},
    {"1.5e2", true, 150, true, 150},
    {"-0.9", true, 0, true, 0},
    {"2147483647.9", true, INT32_MAX, true, INT32_MAX},
    {"-2147483648.9", true, INT32_MIN, true, INT32_MIN},
    {"2147483648.0", false, 0, false, 0},
    {"-2147483649.0", false, 0, false, 0},
    {"1e10", false, 0, false, 0},
    {"1e999", false, 0, false, 0},
    {"-1e999", false, 0, false, 0},
    {"\"12\"", false, 0, false, 0},
    {"true", false, 0, false, 0},
    {"[1]", false, 0, false, 0},
    {"1e", false, 0, false, 0},
};

TEST(JsonReader, IntegerAccessorsConvertNumbersOrGiveDefault) {
    // Occurs nowhere in the table as a converted value, so a result of 77 can only be the default.
    const int32_t defaultValue = 77;
    for (const IntCase& c : intCases) {
        SCOPED_TRACE(c.text);
        // Starts non-null, so a failed conversion has to clear it.
        const char* end = c.text;
        EXPECT_EQ(jsonz_getInt(c.text, defaultValue, &end), c.converts ? c.value : defaultValue);
        EXPECT_EQ(end != nullptr, c.converts);
        end = c.text;
        EXPECT_EQ(jsonz_getDecimalInt(c.text, defaultValue, &end),
                  c.convertsDecimal ? c.decimal : defaultValue);
        EXPECT_EQ(end != nullptr, c.convertsDecimal);
    }
}

// The end is the byte behind the last digit: the number fills 8 to 10, so the end is 11. A later
// failed call must overwrite that position with null, or a caller would continue from an old one.
TEST(JsonReader, IntegerAccessorEndPointsAfterTheNumber) {
    const char* text = "{\"line\":123,\"x\":0}";
    const char* end = nullptr;
    EXPECT_EQ(jsonz_getInt(jsonz_findMember(text, "line"), -1, &end), 123);
    EXPECT_EQ(end, text + 11);
    EXPECT_EQ(jsonz_getInt(jsonz_findMember(text, "missing"), -1, &end), -1);
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(jsonz_getInt(nullptr, 5, nullptr), 5);
}

// Library conversions such as strtol and strtod report overflow by setting errno to ERANGE, which
// must not reach the caller. EINTR is just a value that such an overflow would not produce.
TEST(JsonReader, ConversionLeavesErrnoAlone) {
    errno = EINTR;
    EXPECT_EQ(jsonz_getInt("99999999999999999999", 3, nullptr), 3);
    EXPECT_EQ(jsonz_getInt("1e999", 3, nullptr), 3);
    EXPECT_EQ(errno, EINTR);
}

// A lone "-" is accepted as a number by the parser but holds no digit to convert, so a successful
// parse does not guarantee an integer. Both settings of the flag must report this instead of
// returning 0.
TEST(JsonReader, NumberToIntReportsFailure) {
    jsonz_Value number;
    ASSERT_NE(jsonz_parseNumber("-", &number), nullptr);
    int32_t result = 5;
    EXPECT_FALSE(jsonz_numberToInt(&number, false, &result));
    EXPECT_FALSE(jsonz_numberToInt(&number, true, &result));
    ASSERT_NE(jsonz_parseNumber("-12", &number), nullptr);
    EXPECT_TRUE(jsonz_numberToInt(&number, true, &result));
    EXPECT_EQ(result, -12);
}

// Runs a test body in a locale whose decimal separator is a comma and restores the previous one.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied before the locale changes, since the returned storage may be reused by the next
        // call.
        previous_ = setlocale(LC_ALL, nullptr);
        if (!setlocale(LC_ALL, "de_DE.UTF-8") && !setlocale(LC_ALL, "de_DE.utf8")) {
            GTEST_SKIP() << "no de_DE locale on this system";
        }
        char probe[16];
        // Proves that the locale really formats with a comma. Otherwise the tests using it could
        // pass without covering the separator at all. The fatal assertion keeps the test body from
        // running.
        snprintf(probe, sizeof probe, "%.1f", 1.5);
        ASSERT_STREQ(probe, "1,5");
    }
    void TearDown() override { setlocale(LC_ALL, previous_.c_str()); }

private:
    std::string previous_;
};

TEST_F(CommaLocale, FractionsAndExponentsStillUseTheDot) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // Read without the separator's replacement, "2.5e1" would stop at the dot and give 2.
    const Case cases[] = {{"2.5", 2},    {"2.5e1", 25}, {"-0.5e1", -5}, {"1.9999e4", 19999},
                          {"1e3", 1000}, {"7.", 7},     {"-2.9", -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No case expects -1, so the default cannot be mistaken for a result. As fractions are cut
        // off, a value even slightly below 19999 for "1.9999e4" would show up as 19998.
        EXPECT_EQ(jsonz_getInt(c.text, -1, nullptr), c.value);
        EXPECT_EQ(jsonz_getDecimalInt(c.text, -1, nullptr), c.value);
    }
    const char* config = "{\"max\":2.5e5}";
    EXPECT_EQ(jsonz_getDecimalInt(jsonz_findMember(config, "max"), -1, nullptr), 250000);
}

TEST_F(CommaLocale, LongNumberIsCutToTheScratchBuffer) {
    // 1.000...0001 with more digits than the 64-byte copy holds.
    const std::string text = "1." + std::string(100, '0') + "1";
    // The text has 103 bytes, so the copy loses its tail. Only fraction digits are lost, and the
    // integer part is still 1.
    EXPECT_EQ(jsonz_getInt(text.c_str(), -1, nullptr), 1);
    // Is 3700000000 once the exponent is applied, above INT32_MAX, so the default comes back in
    // this locale as well.
    EXPECT_EQ(jsonz_getInt("3.7e9", -1, nullptr), -1);
}

TEST(JsonReader, PluginConfigurationReadsWithDefaults) {
    const char* config =
        "{\n  \"interface\": \"eth1\",\n  \"phc2sysEnable\": true,\n  \"seedWithOsTime\": \"yes\"\n}";
    size_t length = 0;
    const char* name = jsonz_getString(jsonz_findMember(config, "interface"), "", &length, nullptr);
    // The raw text goes on with the closing quote and the rest of the document, so the string is
    // built from the length. Without escapes in it, raw and decoded text are the same.
    EXPECT_EQ(std::string(name, length), "eth1");
    EXPECT_TRUE(jsonz_getBool(jsonz_findMember(config, "phc2sysEnable"), false, nullptr));
    // The member exists, but its value is a string, so the default applies just as if it were
    // missing.
    EXPECT_FALSE(jsonz_getBool(jsonz_findMember(config, "seedWithOsTime"), false, nullptr));
}

} // namespace
