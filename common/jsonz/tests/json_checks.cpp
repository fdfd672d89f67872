// Invariant checks of the JSON reader and writer, shared by the randomised tests and the fuzz
// targets. Each check returns the first violated condition, or an empty text.
#include "json_checks.h"

#include "jsonz/reader.h"
#include "jsonz/reader_internal.h"
#include "jsonz/writer.h"
#include "jsonz/writer_internal.h"

#include <inttypes.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "buffer_layout.h"
#include "problem.h"
#include "test_text.h"

namespace jsonztest {

using qvtest::Rng;

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Stops at the terminating NUL at the latest, since NUL is not white space, so p has to point into
// NUL-terminated text.
const char* skipWhiteSpace(const char* p) {
    while (isWhiteSpace(*p)) {
        ++p;
    }
    return p;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads the most significant digit first: "00e9" gives 0, 0, 0xE, then 0xE9. The length test comes
// before the first read because the raw text need not have a terminator. On failure *unit stays
// unset.
bool hex4(const char* p, size_t remaining, uint32_t* unit) {
    if (remaining < 4) {
        return false;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hexDigit(p[i]);
        if (h < 0) {
            return false;
        }
        v = v << 4 | uint32_t(h);
    }
    *unit = v;
    return true;
}

void appendUtf8(std::string* out, uint32_t cp) {
    // The ranges give one to four bytes; the first carries the top bits and each following byte
    // six more. U+00E9 takes the second branch: 0xC0 | 3 is 0xC3, and 0x80 | 0x29 is 0xA9.
    if (cp < 0x80) {
        *out += char(cp);
    } else if (cp < 0x800) {
        *out += char(0xC0 | cp >> 6);
        *out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += char(0xE0 | cp >> 12);
        *out += char(0x80 | (cp >> 6 & 0x3F));
        *out += char(0x80 | (cp & 0x3F));
    } else {
        *out += char(0xF0 | cp >> 18);
        *out += char(0x80 | (cp >> 12 & 0x3F));
        *out += char(0x80 | (cp >> 6 & 0x3F));
        *out += char(0x80 | (cp & 0x3F));
    }
}

// Reference decoding of a raw string: the bytes decoded before the end, a decoded NUL or the first
// failure, and whether the whole raw text decoded.
bool referenceDecode(const char* raw, size_t length, std::string* out) {
    size_t i = 0;
    while (i < length) {
        const char c = raw[i];
        if (c == '\0') {
            return false;
        }
        if (c != '\\') {
            *out += c;
            ++i;
            continue;
        }
        // A backslash as the last raw byte has nothing to escape. This test also makes raw[i + 1]
        // readable and keeps length - i - 2 below from wrapping around.
        if (i + 1 >= length) {
            return false;
        }
        // The position in this list is used as the index into the list of decoded bytes, so both
        // need the same order: 'n' is at index 5 in each. The test for NUL is needed because
        // strchr also finds the terminator of its list.
        const char* simple = strchr("\"/\\bfnrt", raw[i + 1]);
        if (raw[i + 1] != '\0' && simple) {
            *out += "\"/\\\b\f\n\r\t"[simple - "\"/\\bfnrt"];
            i += 2;
            continue;
        }
        uint32_t unit;
        if (raw[i + 1] != 'u' || !hex4(raw + i + 2, length - i - 2, &unit)) {
            return false;
        }
        i += 6;
        uint32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            uint32_t low;
            if (unit > 0xDBFF || length - i < 6 || raw[i] != '\\' || raw[i + 1] != 'u' ||
                !hex4(raw + i + 2, 4, &low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            i += 6;
            cp = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
        }
        // An escaped NUL ends the decoding just as a raw one does, because the result is a
        // NUL-terminated text that could not show what follows.
        if (cp == 0) {
            return false;
        }
        appendUtf8(out, cp);
    }
    return true;
}

} // namespace

// jsonz_unescape into a buffer of exactly raw length + 1 bytes, from a copy of the raw bytes that
// has no terminator, against the reference decoding. `decoded` receives the NUL-terminated result.
std::string checkUnescape(const char* raw, size_t length, std::string* decoded) {
    const std::vector<char> rawCopy(raw, raw + length);
    // The filler is not zero, so strnlen finds a terminator only if jsonz_unescape wrote one
    // inside the buffer; otherwise produced equals out.size() and the next condition fails.
    std::vector<char> out(length + 1, '\x7E');
    const char* nul = jsonz_unescape(rawCopy.data(), length, out.data());
    const size_t produced = strnlen(out.data(), out.size());
    REQUIRE(produced < out.size());
    std::string expected;
    const bool complete = referenceDecode(raw, length, &expected);
    REQUIRE((nul != nullptr) == complete);
    REQUIRE(!nul || nul == out.data() + produced);
    // Compared after a failed decoding too: the prefix decoded up to the failure has to match, and
    // that prefix is also what *decoded receives.
    REQUIRE(std::string(out.data(), produced) == expected);
    if (decoded) {
        *decoded = expected;
    }
    return {};
}

namespace {

// The closing bracket that matches the one at `at`, found by counting brackets outside strings.
const char* matchingBracket(const char* at) {
    // Expects `at` on an opening bracket, so depth is at least 1 before the first decrement. The
    // kinds of brackets are not told apart; callers use the result for containers the parser has
    // accepted. In ["]",{}] the quoted bracket is ignored, depth goes 1, 2, 1, 0, and the last
    // byte is returned.
    size_t depth = 0;
    bool inString = false;
    for (const char* p = at; *p; ++p) {
        if (inString) {
            // Skips the escaped byte, so that \" does not end the string. The look at p[1] keeps
            // the loop from stepping over the terminating NUL.
            if (*p == '\\' && p[1]) {
                ++p;
            } else if (*p == '"') {
                inString = false;
            }
        } else if (*p == '"') {
            inString = true;
        } else if (*p == '{' || *p == '[') {
            ++depth;
        } else if (*p == '}' || *p == ']') {
            if (--depth == 0) {
                return p;
            }
        }
    }
    return nullptr;
}

// The value of an integer number text by the "%d" rules; false for "-" and outside int32_t.
bool decimalValue(const char* text, size_t length, int32_t* result) {
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == length) {
        return false;
    }
    int64_t value = 0;
    for (; i < length; ++i) {
        value = value * 10 + (text[i] - '0');
        // The limit is the magnitude of INT32_MIN, so "-2147483648" passes here while a positive
        // 2147483648 is turned down by the range test after the loop. Testing after each digit
        // keeps long digit strings from overflowing the 64-bit value.
        if (value > 2147483648ll) {
            return false;
        }
    }
    if (text[0] == '-') {
        value = -value;
    }
    if (value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *result = int32_t(value);
    return true;
}

// The double that a number text with a fraction or an exponent stands for, read from its own bytes
// in the C locale whatever the process's locale is; in a decimal-comma locale only its first 63
// bytes take part.
bool floatValue(const char* text, size_t length, double* result) {
    // Created on the first call and kept for the life of the process, so repeated checks do not
    // allocate further locale objects.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char probe[16];
    // Formatting 1.5 shows the decimal separator of the current locale: "1,5" has the comma at
    // index 1. The copy that follows gives strtod_l a terminator right after the bytes that may
    // take part.
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    const std::string copy(text, probe[1] == ',' ? std::min<size_t>(length, 63) : length);
    char* stop;
    *result = strtod_l(copy.c_str(), &stop, cLocale);
    return stop != copy.c_str();
}

// jsonz_parse at `at`, with the invariants of its result; an accepted value re-parses alone.
std::string checkParse(const char* at, const char* textEnd) {
    jsonz_Value value;
    // Fills the record with a recognisable non-zero pattern, so a field the parser leaves
    // unwritten does not pass for a plausible zero.
    memset(&value, 0x5A, sizeof value);
    const char* end = jsonz_parse(at, &value);
    REQUIRE(jsonz_parse(at, nullptr) == end);
    if (!end) {
        REQUIRE(value.type == jsonz_typeNone);
        // The range starts at code 2 because code 1 goes with a null text, whereas here the error
        // position has to lie in the text. It may equal textEnd, since a parse can stop at the
        // NUL.
        REQUIRE(value.length >= jsonz_errorDoubleQuoteExpected && value.length <= jsonz_errorNestingTooDeep);
        REQUIRE(value.text >= at && value.text <= textEnd);
        return {};
    }
    REQUIRE(end > at && end <= textEnd);
    const char* start = skipWhiteSpace(at);
    switch (value.type) {
    case jsonz_typeString:
        REQUIRE(*start == '"' && value.text == start + 1);
        // The closing quote is the last byte consumed: for "ab" in quotes the text begins at start
        // + 1, the length is 2 and end is start + 4.
        REQUIRE(value.text + value.length == end - 1 && end[-1] == '"');
        break;
    case jsonz_typeNumber:
        REQUIRE(value.text == start && value.text + value.length == end);
        break;
    case jsonz_typeObject:
    case jsonz_typeArray:
        REQUIRE(value.text == start);
        REQUIRE(*start == (value.type == jsonz_typeObject ? '{' : '['));
        REQUIRE(end[-1] == (value.type == jsonz_typeObject ? '}' : ']'));
        // The end of a container is confirmed by two routes, the reader's own jsonz_containerEnd
        // and the bracket count, which shares no code with the parser.
        REQUIRE(jsonz_containerEnd(start) == end - 1);
        REQUIRE(matchingBracket(start) == end - 1);
        break;
    case jsonz_typeBool:
        REQUIRE(end - start == (value.boolean ? 4 : 5));
        REQUIRE(memcmp(start, value.boolean ? "true" : "false", size_t(end - start)) == 0);
        break;
    case jsonz_typeNull:
        REQUIRE(end - start == 4 && memcmp(start, "null", 4) == 0);
        break;
    default:
        // A string literal converts to true, so its negation fails for each type without a case,
        // jsonz_typeNone among them.
        REQUIRE(!"a known type");
    }
    // The copy ends right behind the value, so the second parse shows that the result did not
    // depend on what followed: the 12 of "12,3" has to be read alike from "12". Positions are
    // compared as offsets because the two texts lie at different addresses.
    const ExactText alone(std::string(at, end));
    jsonz_Value again;
    const char* againEnd = jsonz_parse(alone.begin(), &again);
    REQUIRE(againEnd == alone.end());
    REQUIRE(again.type == value.type);
    if (value.type == jsonz_typeString || value.type == jsonz_typeNumber) {
        REQUIRE(again.text - alone.begin() == value.text - at && again.length == value.length);
    }
    if (value.type == jsonz_typeNumber) {
        REQUIRE(again.isFloat == value.isFloat);
    }
    if (value.type == jsonz_typeBool) {
        REQUIRE(again.boolean == value.boolean);
    }
    return {};
}

// Unlike jsonz_parse, jsonz_containerEnd skips no white space, so a blank before the bracket has
// to give null. At a bracket both begin at the same byte, and the closing bracket is the one
// before the parse end.
std::string checkContainerEnd(const char* at, const char* textEnd) {
    const char* close = jsonz_containerEnd(at);
    if (*at != '{' && *at != '[') {
        REQUIRE(close == nullptr);
        return {};
    }
    const char* end = jsonz_parse(at, nullptr);
    REQUIRE(close == (end ? end - 1 : nullptr));
    if (close) {
        REQUIRE(close > at && close < textEnd);
        REQUIRE(close == matchingBracket(at));
    }
    return {};
}

} // namespace

// Every accessor at `at`: the parsed kind decides between the value and the default.
std::string checkAccessors(const char* at, const char* textEnd) {
    jsonz_Value value;
    const char* end = jsonz_parse(at, &value);
    // The record is consulted only when the parse succeeded; after a failure the type is None,
    // which sends each accessor below to its default branch.
    const jsonz_Type type = end ? value.type : jsonz_typeNone;

    static const char defaultText[] = "dflt";
    // The length and the end pointer start with values that are wrong for a default result, so an
    // accessor that forgets to write them is noticed.
    size_t length = 99;
    const char* stringEnd = at;
    const char* raw = jsonz_getString(at, defaultText, &length, &stringEnd);
    if (type == jsonz_typeString) {
        REQUIRE(raw == value.text && length == value.length && stringEnd == end);
        REQUIRE(raw + length < textEnd);
        PROPAGATE(checkUnescape(raw, length, nullptr));
    } else {
        REQUIRE(raw == defaultText && length == 4 && stringEnd == nullptr);
    }

    // Both defaults are tried because a getter that wrongly returned its default would agree with
    // the parsed value for one of them.
    for (const bool defaultValue : {false, true}) {
        const char* boolEnd = at;
        const bool b = jsonz_getBool(at, defaultValue, &boolEnd);
        if (type == jsonz_typeBool) {
            REQUIRE(boolEnd == end && b == value.boolean);
        } else {
            REQUIRE(boolEnd == nullptr && b == defaultValue);
        }
    }

    const int32_t defaultValue = -424242;
    const char* intEnd = at;
    const int32_t i = jsonz_getInt(at, defaultValue, &intEnd);
    const char* decimalEnd = at;
    const int32_t d = jsonz_getDecimalInt(at, defaultValue, &decimalEnd);
    if (type != jsonz_typeNumber) {
        REQUIRE(intEnd == nullptr && i == defaultValue);
        REQUIRE(decimalEnd == nullptr && d == defaultValue);
        return {};
    }
    // The end pointer tells success from failure: it is either the parse end or null, and null
    // goes with the default. These conditions hold for each number, even where the exact value is
    // not compared below.
    REQUIRE(intEnd == nullptr || intEnd == end);
    REQUIRE(intEnd != nullptr || i == defaultValue);
    REQUIRE(decimalEnd == nullptr || decimalEnd == end);
    REQUIRE(decimalEnd != nullptr || d == defaultValue);
    int32_t expected = 0;
    bool converts;
    if (value.isFloat) {
        double x = 0;
        // The open bounds are one beyond the int32_t limits because the conversion truncates
        // toward zero: 2147483647.5 still gives 2147483647, while 2147483648.0 is out. They also
        // protect the cast, which is undefined for values outside the range.
        converts = floatValue(value.text, value.length, &x) && x > -2147483649.0 && x < 2147483648.0;
        expected = converts ? int32_t(x) : 0;
        REQUIRE((intEnd != nullptr) == converts && (!converts || i == expected));
    } else {
        converts = decimalValue(value.text, value.length, &expected);
        // Skips the sign to look at the first digit. With a leading zero "%i" reads octal, so 017
        // is 15 there and 17 by "%d"; such numbers are therefore left out of the jsonz_getInt
        // comparison.
        const char* digits = value.text[0] == '-' ? value.text + 1 : value.text;
        // Without a leading zero the "%i" rules read decimal too.
        if (digits[0] != '0') {
            REQUIRE((intEnd != nullptr) == converts && (!converts || i == expected));
        }
    }
    REQUIRE((decimalEnd != nullptr) == converts && (!converts || d == expected));
    return {};
}

namespace {

// Member lookup against a walk over the top-level members with the reader's own key and member
// parsers: the first member whose decoded key equals the name wins.
std::string checkMembers(const char* text, const char* textEnd, Rng& rng) {
    const char* p = skipWhiteSpace(text);
    if (*p != '{') {
        REQUIRE(jsonz_findMember(text, "a") == nullptr);
        REQUIRE(jsonz_findMember(text, "") == nullptr);
        return {};
    }
    p = skipWhiteSpace(p + 1);
    std::vector<std::pair<std::string, const char*>> members;
    // Bounds the work on long objects. The walk also ends where jsonz_parseKey finds no key, as at
    // the closing bracket, or where a member value is malformed; the members gathered until then
    // are still looked up.
    while (members.size() < 24) {
        jsonz_Value key;
        const char* value = jsonz_parseKey(p, &key);
        if (!value) {
            break;
        }
        // Holds because p is at the key's quote: white space is skipped before the first key, and
        // jsonz_parseMemberValue returns the position of the next one.
        REQUIRE(key.type == jsonz_typeString && key.text == p + 1);
        REQUIRE(key.text + key.length < value && value <= textEnd);
        std::string decoded;
        PROPAGATE(checkUnescape(key.text, key.length, &decoded));
        members.emplace_back(decoded, value);
        PROPAGATE(checkAccessors(value, textEnd));
        // Depth 1 stands for the object being walked, so nested containers meet the nesting limit
        // at the same bracket as in a parse of the whole text.
        const char* next = jsonz_parseMemberValue(value, nullptr, 1);
        if (!next) {
            break;
        }
        REQUIRE(next > value && next <= textEnd);
        p = next;
    }
    // Draws up to eight members at random and searches the list from its start, so repeated names
    // lead to the first one: in {"a":1,"a":2} either draw expects the position of 1.
    for (size_t n = 0; n < members.size() && n < 8; ++n) {
        const auto& member = members[rng.below(members.size())];
        const char* expected = nullptr;
        for (const auto& earlier : members) {
            if (earlier.first == member.first) {
                expected = earlier.second;
                break;
            }
        }
        REQUIRE(jsonz_findMember(text, member.first.c_str()) == expected);
    }
    // A name that no member read so far has: found only after them, if at all.
    const char* absent = "\x01no such key";
    const char* found = jsonz_findMember(text, absent);
    // A match can still exist, because the walk may have stopped at its limit of members, but it
    // has to lie behind the last value recorded.
    REQUIRE(found == nullptr || (!members.empty() && found > members.back().second && found <= textEnd));
    return {};
}

} // namespace

// Everything the reader offers, at the start of a text and at some positions inside it.
std::string checkReader(const std::string& input, Rng& rng) {
    const ExactText text(input);
    const char* begin = text.begin();
    const char* end = text.end();
    PROPAGATE(checkParse(begin, end));
    PROPAGATE(checkContainerEnd(begin, end));
    PROPAGATE(checkMembers(begin, end, rng));
    PROPAGATE(checkAccessors(begin, end));
    // An empty text gets no further positions; the checks at its start have covered it.
    const size_t positions = std::min<size_t>(text.size(), 6);
    for (size_t n = 0; n < positions; ++n) {
        // The position may equal end, where the reader sees just the NUL, or fall inside a string,
        // a number or an escape, so the functions also start on fragments.
        const char* at = begin + rng.below(text.size() + 1);
        PROPAGATE(checkParse(at, end));
        PROPAGATE(checkContainerEnd(at, end));
        PROPAGATE(checkAccessors(at, end));
        const char* found = jsonz_findMember(at, "a");
        REQUIRE(found == nullptr || (found > at && found <= end));
        // The length is cut at random, so the raw text may end in the middle of an escape
        // sequence.
        const size_t length = rng.below(size_t(end - at) + 1);
        PROPAGATE(checkUnescape(at, length, nullptr));
    }
    return {};
}

namespace {

// Where a member may be inserted in a writer text: after an opening bracket, at a closing bracket,
// at a comma, and at white space that follows a value. Each with its container's kind and whether
// a member inserted there needs a comma.
struct InsertionPoint {
    bool inArray;
    bool comma;
};

bool insertionPoints(const char* text, std::map<size_t, InsertionPoint>* points) {
    struct Open {
        size_t at;
        bool array;
        // Becomes true at the first byte other than white space and a closing bracket.
        bool members;
        // Tells a member name from a string value: true after "{" and after a comma in an object,
        // false after the colon.
        bool expectKey;
    };
    std::vector<Open> open;
    bool inString = false;
    bool afterValue = false; // the last byte outside white space ended a value
    for (size_t i = 0; text[i]; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                if (!text[++i]) {
                    return false;
                }
            } else if (c == '"') {
                inString = false;
                // The quote that closes a name ends no value, so white space between the name and
                // its colon does not become an insertion point.
                const bool key = !open.empty() && !open.back().array && open.back().expectKey;
                afterValue = !key;
            }
            continue;
        }
        if (isWhiteSpace(c)) {
            // White space straight after an opening bracket, a comma or a colon is left out, as is
            // white space outside the outermost container: "{ }" yields offsets 0 and 2 but not 1.
            if (!open.empty() && afterValue) {
                (*points)[i] = {open.back().array, true};
            }
            continue;
        }
        if (!open.empty()) {
            // Runs before a new container is pushed, so an opening bracket counts as a member of
            // the container around it.
            open.back().members = open.back().members || (c != '}' && c != ']');
        }
        afterValue = false;
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            open.push_back({i, c == '[', false, c == '{'});
        } else if (c == '}' || c == ']') {
            if (open.empty() || open.back().array != (c == ']')) {
                return false;
            }
            // The opening bracket gets its entry only now, because whether a comma is needed
            // depends on the container having members. In "[{}]" offsets 1 and 2 need none, while
            // 0 and 3 do. The entry is copied before pop_back removes its source.
            const InsertionPoint point{open.back().array, open.back().members};
            (*points)[open.back().at] = point;
            (*points)[i] = point;
            open.pop_back();
            afterValue = true;
        } else if (c == ',') {
            if (open.empty()) {
                return false;
            }
            (*points)[i] = {open.back().array, true};
            open.back().expectKey = !open.back().array;
        } else if (c == ':') {
            if (open.empty() || open.back().array) {
                return false;
            }
            open.back().expectKey = false;
        } else {
            afterValue = true; // a number or literal
        }
    }
    return open.empty() && !inString;
}

// Text, NUL, zero bytes, the sentinel in the last byte, and the text one complete value.
std::string checkWriterLayout(const std::vector<char>& buffer) {
    static_assert(JSONZ_SENTINEL == qvtest::bufferSentinel, "one sentinel");
    PROPAGATE(qvtest::bufferLayoutProblem(buffer.data(), buffer.size()));
    const size_t length = strlen(buffer.data());
    const char* text = buffer.data();
    // Requires the text to begin with its bracket and to end with the matching one, so no white
    // space surrounds the container.
    REQUIRE(jsonz_containerEnd(text) == text + length - 1);
    REQUIRE(jsonz_parse(text, nullptr) == text + length);
    return {};
}

// Names and values of any bytes from 1 to 255, the ones that need escaping more often.
std::string randomBytes(Rng& rng, size_t maxLength) {
    return qvtest::randomText(rng, maxLength, 5, maxLength, 4 * maxLength,
                              "\"\\\b\t\n\f\r\x01\x1f\x7f\x80\xff/");
}

// The format has to take one 64-bit unsigned argument; 32 bytes are ample for the 20 digits of the
// largest value. Narrower numbers are widened by the parameter.
std::string formatted(const char* format, uint64_t value) {
    char digits[32];
    snprintf(digits, sizeof digits, format, value);
    return digits;
}

// Starting texts of different shapes: empty containers, white space in various places, nesting,
// and a string full of brackets, commas and an escaped quote that must not be taken for structure.
const char* const writerTexts[] = {"{}",
                                   "[]",
                                   "{ }",
                                   "[\n]",
                                   "[{}]",
                                   "{\"a\":[]}",
                                   "[[],{\"b\":[1, 2]}]",
                                   "{\"k\":[1,{\"x\":\"y\"}] , \"o\":{ }}",
                                   "[\"a,]}\\\"[{\"]"};

} // namespace

// Starts from a random text and applies random additions, comparing the buffer after each with a
// member text built independently. Insertion positions are kept as offsets and moved along with
// the text, which checks that positions handed out earlier stay usable after later additions.
std::string runWriterChain(Rng& rng) {
    const char* initial = writerTexts[rng.below(sizeof writerTexts / sizeof writerTexts[0])];
    // About 60 percent of the buffers have at most 64 bytes and another 30 percent at most 512, so
    // refusals for lack of room come up often.
    const uint32_t size = uint32_t(rng.percent(60)   ? rng.between(1, 64)
                                   : rng.percent(75) ? rng.between(64, 512)
                                                     : rng.between(512, 4096));
    std::vector<char> buffer(size);
    for (char& c : buffer) {
        // Setting the lowest bit makes each byte non-zero, so the zero bytes that the layout check
        // expects behind the text must have been written by the writer.
        c = char(rng.next() | 1);
    }
    std::vector<char> before = buffer;
    const char* last = jsonz_initBuffer(buffer.data(), size, initial);
    const size_t initialLength = strlen(initial);
    // The text needs two more bytes, for its NUL and for the sentinel: "{}" fits into 4 bytes but
    // not into 3. A refusal has to leave the buffer untouched.
    if (initialLength + 2 > size) {
        REQUIRE(last == nullptr && buffer == before);
        return {};
    }
    REQUIRE(last == buffer.data() + initialLength - 1);
    PROPAGATE(checkWriterLayout(buffer));

    std::map<size_t, InsertionPoint> points;
    REQUIRE(insertionPoints(buffer.data(), &points));
    std::vector<size_t> tracked;
    for (const auto& point : points) {
        tracked.push_back(point.first);
    }
    size_t latest = size_t(last - buffer.data());

    for (size_t step = 0, steps = rng.between(1, 60); step < steps; ++step) {
        if (rng.percent(5)) {
            // The owner moves the text into a larger buffer and prepares it again.
            const uint32_t grown = uint32_t(buffer.size() + rng.between(1, 300));
            std::vector<char> bigger(grown);
            for (char& c : bigger) {
                c = char(rng.next() | 1);
            }
            memcpy(bigger.data(), buffer.data(), strlen(buffer.data()) + 1);
            // With a null initial text the writer keeps the text already in the buffer and
            // prepares the bytes behind it. The text does not move within the buffer, so the
            // tracked offsets remain valid.
            const char* end = jsonz_initBuffer(bigger.data(), grown, nullptr);
            REQUIRE(end == bigger.data() + strlen(buffer.data()) - 1);
            buffer.swap(bigger);
            PROPAGATE(checkWriterLayout(buffer));
            continue;
        }
        points.clear();
        REQUIRE(insertionPoints(buffer.data(), &points));
        // Half of the steps continue where the last addition ended, as a caller building a text in
        // sequence would; the others go back to an earlier position.
        const size_t at = rng.percent(50) ? latest : tracked[rng.below(tracked.size())];
        const auto found = points.find(at);
        REQUIRE(found != points.end());
        const InsertionPoint point = found->second;

        const std::string name = point.inArray ? std::string() : randomBytes(rng, 12);
        const char* namePointer = point.inArray ? nullptr : name.c_str();
        const std::string memberName =
            point.inArray ? std::string() : "\"" + qvtest::jsonEscaped(name) + "\":";
        std::string value;
        std::string member;
        char* p = buffer.data() + at;
        before = buffer;
        const size_t length = strlen(buffer.data());
        char* result;
        const size_t kind = rng.below(5);
        if (kind == 0) {
            value = randomBytes(rng, 40);
            member = memberName + "\"" + qvtest::jsonEscaped(value) + "\"";
            result = jsonz_addString(p, namePointer, value.c_str());
        } else if (kind == 1) {
            // The random shift yields numbers of all magnitudes. It is done on the unsigned value,
            // so a negative number can result only from a shift of 0.
            const int32_t n = int32_t(uint32_t(rng.next()) >> rng.below(32));
            member = memberName + std::to_string(n);
            result = jsonz_addInt(p, namePointer, n);
        } else if (kind == 2) {
            const uint32_t n = uint32_t(rng.next()) >> rng.below(32);
            member = memberName + formatted("%" PRIu64, n);
            result = jsonz_addUInt(p, namePointer, n);
        } else if (kind == 3) {
            const uint64_t n = rng.next() >> rng.below(64);
            member = memberName + formatted("%" PRIu64, n);
            result = jsonz_addUInt64(p, namePointer, n);
        } else {
            member = memberName + "{}";
            result = jsonz_addObject(p, namePointer);
        }
        const size_t needed = member.size() + (point.comma ? 1 : 0);
        // Two bytes stay reserved for the NUL and the sentinel. Adding "a":1 to "{}" takes 5
        // bytes: 2 + 5 is more than 6, so a buffer of 8 refuses, and one of 9 accepts. The
        // subtraction cannot wrap, since the initial text already needed at least 4 bytes.
        if (length + needed > size_t(buffer.size()) - 2) {
            REQUIRE(result == nullptr);
            REQUIRE(buffer == before);
            continue;
        }
        REQUIRE(result != nullptr);
        PROPAGATE(checkWriterLayout(buffer));
        REQUIRE(strlen(buffer.data()) == length + needed);
        const size_t resultAt = size_t(result - buffer.data());
        REQUIRE(resultAt >= member.size());
        REQUIRE(memcmp(result - member.size(), member.data(), member.size()) == 0);
        // At an opening bracket the member goes behind it, with the comma after the member: "[1]"
        // at offset 0 becomes "[2,1]" and result is at the comma. Elsewhere the comma goes first
        // and the member lands before the byte at the position: at offset 2 the text becomes
        // "[1,2]" and result is at the closing bracket.
        const bool prepended = before[at] == '{' || before[at] == '[';
        // The position after the member holds the byte that followed the insertion point.
        REQUIRE(*result == (prepended ? (point.comma ? ',' : before[at + 1]) : before[at]));
        if (!point.inArray) {
            jsonz_Value key;
            const char* valueAt = jsonz_parseKey(result - member.size(), &key);
            // The member ends at result, so going back by the length of the value alone gives the
            // place where the value starts.
            REQUIRE(valueAt == result - (member.size() - memberName.size()));
            std::string decoded;
            PROPAGATE(checkUnescape(key.text, key.length, &decoded));
            REQUIRE(decoded == name);
        }
        if (kind == 0) {
            size_t rawLength = 0;
            const char* end = nullptr;
            const char* raw =
                jsonz_getString(result - (member.size() - memberName.size()), nullptr, &rawLength, &end);
            REQUIRE(end == result);
            std::string decoded;
            PROPAGATE(checkUnescape(raw, rawLength, &decoded));
            REQUIRE(decoded == value);
        }

        const size_t grownBy = needed;
        // Moves the offsets behind the insertion, and the insertion point itself unless it is an
        // opening bracket, which stays in place. Adding 2 at the end of "[1]" moves the closing
        // bracket from 2 to 4. This has to precede the push of resultAt, which already refers to
        // the new text.
        for (size_t& q : tracked) {
            if (q > at || (q == at && !prepended)) {
                q += grownBy;
            }
        }
        latest = resultAt;
        tracked.push_back(resultAt);
        // The new object is "{}", so its closing and opening brackets lie one and two bytes before
        // the result. Often continuing at the closing bracket builds up nested objects.
        if (kind == 4) {
            tracked.push_back(resultAt - 1);
            tracked.push_back(resultAt - 2);
            if (rng.percent(60)) {
                latest = resultAt - 1;
            }
        }
        points.clear();
        REQUIRE(insertionPoints(buffer.data(), &points));
        // This also guarantees that the lookup of the chosen offset succeeds in the next step.
        // Duplicate offsets in the list do no harm, since they move together.
        for (const size_t q : tracked) {
            REQUIRE(points.count(q) == 1);
        }
    }
    return {};
}

} // namespace jsonztest
