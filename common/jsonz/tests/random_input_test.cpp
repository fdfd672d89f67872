// Randomised robustness of the JSON reader and writer. Files and outside libraries hand the reader
// arbitrary bytes, so every input must give a defined result that keeps the reader's invariants;
// the writer must keep its buffer layout and valid JSON through any chain of insertions. The seeds
// are fixed, so every run checks the same cases; QV_RANDOM_ITERATIONS multiplies their number for
// longer runs.
#include "jsonz/reader.h"
#include "jsonz/reader_internal.h"
#include "jsonz/writer.h"
#include "jsonz/writer_internal.h"

#include <gtest/gtest.h>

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

#include "json_checks.h"
#include "problem.h"
#include "test_random.h"
#include "test_text.h"

namespace {

using jsonztest::checkAccessors;
using jsonztest::checkReader;
using jsonztest::checkUnescape;
using jsonztest::ExactText;
using jsonztest::runWriterChain;
using jsonztest::skipWhiteSpace;
using qvtest::caseSeed;
using qvtest::iterations;
using qvtest::printable;
using qvtest::Rng;

// Valid JSON in every form the reader accepts, with its deepest level of nesting.
class Generator {
public:
    // Keeps a reference, so the Rng must outlive the generator. Callers go on drawing from the
    // same Rng afterwards, which makes the document and the later checks one sequence fixed by the
    // case seed.
    explicit Generator(Rng& rng) : rng_(rng) {}

    // The budget is a soft limit in bytes: once out_ reaches it, value() opens no further
    // containers, but members already begun are still completed, so the result can be longer. Each
    // call starts afresh, and maxLevel() describes the latest document.
    std::string document(size_t budget) {
        out_.clear();
        maxLevel_ = 0;
        budget_ = budget;
        space();
        // The draws are nested: 8% of documents are deep chains, 40% of the remaining 92% (about
        // 37%) are objects at the top, and the rest are a value of any kind.
        if (rng_.percent(8)) {
            deep(rng_.between(200, 300));
        } else if (rng_.percent(40)) {
            container(0, true);
        } else {
            value(0);
        }
        space();
        return out_;
    }
    // Counts open containers, not indexes: a bare number gives 0 and "[[1]]" gives 2. The test
    // compares it with JSONZ_MAX_DEPTH to decide which outcome to expect.
    size_t maxLevel() const { return maxLevel_; }

private:
    void space() {
        if (rng_.percent(25)) {
            for (size_t n = rng_.between(1, 3); n > 0; --n) {
                out_ += rng_.pick(" \t\r\n");
            }
        }
    }

    // The level is the number of containers already open around the value. Past the budget only
    // cases 0 to 5 can be drawn, none of which recurses. As each container adds a byte before its
    // members, the recursion is bound to end.
    void value(size_t level) {
        const bool roomy = out_.size() < budget_;
        switch (rng_.below(roomy ? 9 : 6)) {
        case 0:
            out_ += "null";
            break;
        case 1:
            out_ += rng_.percent(50) ? "true" : "false";
            break;
        case 2:
        case 3:
            number();
            break;
        case 4:
        case 5:
            string(rng_.percent(5) ? rng_.between(500, 3000) : rng_.between(0, 12));
            break;
        case 6:
        case 7:
            container(level, true);
            break;
        default:
            container(level, false);
            break;
        }
    }

    void container(size_t level, bool object) {
        maxLevel_ = std::max(maxLevel_, level + 1);
        out_ += object ? '{' : '[';
        space();
        // Zero members gives an empty container, possibly with white space inside. Otherwise the
        // comma goes before each member but the first, since the reader refuses a comma directly
        // before the closing bracket.
        const size_t members = rng_.below(6);
        for (size_t i = 0; i < members; ++i) {
            if (i) {
                out_ += ',';
                space();
            }
            if (object) {
                string(rng_.between(0, 6));
                space();
                out_ += ':';
                space();
            }
            value(level + 1);
            space();
        }
        out_ += object ? '}' : ']';
    }

    // A chain of nested containers, some of them holding more members beside the chain.
    void deep(size_t levels) {
        // Collected in opening order and appended in reverse, so that the innermost container
        // closes first: opening "{[" collects "}]" and ends the text with "]}".
        std::string closers;
        for (size_t level = 0; level < levels; ++level) {
            const bool object = rng_.percent(50);
            out_ += object ? '{' : '[';
            if (rng_.percent(10)) {
                if (object) {
                    out_ += "\"x\":";
                }
                // The side member goes before the chain, so the comma after it always has a
                // successor. It sits inside level + 1 open containers and may open more of its
                // own.
                value(level + 1);
                out_ += ',';
            }
            if (object) {
                out_ += "\"k\":";
            }
            closers += object ? '}' : ']';
        }
        // A side member near the end of the chain can nest deeper than the chain itself, so its
        // level must not be overwritten.
        maxLevel_ = std::max(maxLevel_, levels);
        // The innermost container needs a value here, because an object has already written its
        // key and colon.
        number();
        out_.append(closers.rbegin(), closers.rend());
    }

    void digits(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            out_ += char('0' + rng_.below(10));
        }
    }

    // The usual range reaches past the ten digits of INT32_MAX, so both convertible and
    // overflowing integers occur; the rare long runs exceed any fixed-size number buffer of less
    // than 400 bytes.
    size_t digitCount() { return rng_.percent(5) ? rng_.between(20, 400) : rng_.between(0, 11); }

    // Also the forms this reader accepts beyond strict JSON: a lone "-", leading zeros, "1.", "1e+".
    void number() {
        const bool negative = rng_.percent(35);
        if (negative) {
            out_ += '-';
        }
        size_t count = digitCount();
        // Only a minus sign may stand without digits. A number with neither would begin with "."
        // or "e", or be empty, and the document would no longer be valid.
        if (!negative && count == 0) {
            count = 1;
        }
        digits(count);
        if (rng_.percent(30)) {
            out_ += '.';
            digits(digitCount());
        }
        if (rng_.percent(30)) {
            out_ += rng_.percent(50) ? 'e' : 'E';
            const size_t sign = rng_.below(3);
            if (sign) {
                out_ += sign == 1 ? '+' : '-';
            }
            // An exponent without a sign needs at least one digit: the reader accepts "1e+" but
            // refuses "1e".
            digits(rng_.percent(10) ? rng_.between(5, 30) : rng_.between(sign ? 0 : 1, 3));
        }
    }

    void hexUnit(uint32_t unit) {
        static const char lower[] = "0123456789abcdef";
        static const char upper[] = "0123456789ABCDEF";
        const char* digits = rng_.percent(50) ? lower : upper;
        out_ += "\\u";
        // Writes four digits from the highest nibble down, so leading zeros are kept: 0xE9 becomes
        // 00e9. One letter case is chosen for the whole unit.
        for (int shift = 12; shift >= 0; shift -= 4) {
            out_ += digits[unit >> shift & 0xF];
        }
    }

    // The argument counts pieces, not bytes: a surrogate pair alone adds twelve bytes. Every piece
    // keeps the string valid for the parser, though not always for unescaping.
    void string(size_t pieces) {
        out_ += '"';
        for (size_t i = 0; i < pieces; ++i) {
            switch (rng_.below(10)) {
            case 0:
                out_ += '\\';
                out_ += rng_.pick("\"/\\bfnrt");
                break;
            case 1:
                hexUnit(uint32_t(rng_.below(0x10000)));
                break;
            case 2:
                // A pair, or one of its halves alone or in the wrong order.
                hexUnit(uint32_t(rng_.between(0xD800, 0xDBFF)));
                if (rng_.percent(80)) {
                    hexUnit(uint32_t(rng_.between(0xDC00, 0xDFFF)));
                }
                break;
            case 3:
                hexUnit(rng_.percent(50) ? 0 : uint32_t(rng_.between(0xDC00, 0xDFFF)));
                break;
            case 4:
                // One high byte at a time, so the string is often not valid UTF-8. The parser
                // passes such bytes through unchecked.
                out_ += char(rng_.between(0x80, 0xFF));
                break;
            default: {
                char c = char(rng_.between(0x20, 0x7F));
                // A bare quote would end the string early and a bare backslash would start an
                // escape, so both are replaced. 0x7F may stay: only bytes below 0x20 are refused.
                out_ += c == '"' || c == '\\' ? 'q' : c;
                break;
            }
            }
        }
        out_ += '"';
    }

    Rng& rng_;
    std::string out_;
    size_t maxLevel_ = 0;
    size_t budget_ = 0;
};

// Bytes that steer the reader into its less common paths.
const char structuralBytes[] = "{}[]\",:\\/u0123456789abcdefABCDEF.eE+-tfnrl \t\r\n\x01\x1f\x7f\x80\xff";

// Gives 40% arbitrary bytes, 3% NUL (5% of the remaining 60%) and 57% structural bytes. A NUL ends
// the text for the reader, so it effectively cuts the input short at a random place.
char mutationByte(Rng& rng) {
    if (rng.percent(40)) {
        return char(rng.next());
    }
    if (rng.percent(5)) {
        return '\0';
    }
    return rng.pick(structuralBytes);
}

// Edits of valid documents: bytes that steer the reader, fragments that are almost right
// (separators in the wrong place, cut literals and escapes) and deep runs of opening brackets.
const qvtest::Mutations documentMutations{
    std::string(structuralBytes) + '\0',
    40,
    6,
    16,
    {",",       ",]",      ",}",      ", ]",     ":",     "\"",  "\\u",  "\\ud800",
     "\\udc00", "\\u0000", "1e",      "-",       "tru",   "nul", "fals", "[]",
     "{}",      "\"k\":",  "\"k\" 1", "\t\r\n ", "1.5e+", "-.e", "0x1F", "1e400"},
    300};

TEST(JsonRandomInput, ArbitraryBytesKeepReaderInvariants) {
    const uint64_t seed = 0x6A736F6E01;
    for (size_t index = 0, count = iterations(20000); index < count; ++index) {
        // Each case has its own generator derived from the seed and its index, so a reported index
        // can be reproduced without running the cases before it.
        Rng rng(caseSeed(seed, index));
        std::string input(rng.between(0, 120), '\0');
        // Decided once for each text, so some inputs are pure noise while others hold enough
        // structure to get past the first byte.
        const bool structural = rng.percent(60);
        for (char& c : input) {
            c = structural ? mutationByte(rng) : char(rng.next());
        }
        const std::string problem = checkReader(input, rng);
        if (!problem.empty()) {
            ADD_FAILURE() << "case " << index << ": " << problem << "\ntext: " << printable(input, 400);
            // ADD_FAILURE does not leave the loop, so the break is what limits the report to the
            // first failing case.
            break;
        }
    }
}

TEST(JsonRandomInput, GeneratedDocumentsParseCompletely) {
    const uint64_t seed = 0x6A736F6E02;
    for (size_t index = 0, count = iterations(4000); index < count; ++index) {
        Rng rng(caseSeed(seed, index));
        Generator generator(rng);
        const std::string document = generator.document(rng.between(1, 1500));
        const ExactText text(document);
        jsonz_Value value;
        // A successful parse stops right behind the value. The white space that document() may add
        // at the end has to be skipped before the terminating NUL can be expected.
        const char* end = jsonz_parse(text.begin(), &value);
        std::string problem;
        // The generated text is valid apart from its depth, so nesting is the only error that can
        // be right here. On failure the length field of the record holds the error code.
        if (generator.maxLevel() > JSONZ_MAX_DEPTH) {
            if (end || value.length != jsonz_errorNestingTooDeep) {
                problem = "a document nested too deeply is not refused with the nesting error";
            }
        } else if (!end || *skipWhiteSpace(end) != '\0') {
            problem = "a valid document does not parse to its end";
        }
        if (problem.empty()) {
            problem = checkReader(document, rng);
        }
        if (!problem.empty()) {
            ADD_FAILURE() << "case " << index << ": " << problem << "\ntext: " << printable(document, 400);
            break;
        }
    }
}

TEST(JsonRandomInput, MutatedDocumentsKeepReaderInvariants) {
    const uint64_t seed = 0x6A736F6E03;
    for (size_t index = 0, count = iterations(8000); index < count; ++index) {
        Rng rng(caseSeed(seed, index));
        Generator generator(rng);
        std::string document = generator.document(rng.between(1, 600));
        // Edits may leave the document valid or break it anywhere, so no particular parse result
        // is expected, only that the invariants hold.
        document = qvtest::mutateText(document, rng, documentMutations);
        const std::string problem = checkReader(document, rng);
        if (!problem.empty()) {
            ADD_FAILURE() << "case " << index << ": " << problem << "\ntext: " << printable(document, 400);
            break;
        }
    }
}

// Numbers of every length and exponent, near and beyond the int32_t range, as member values.
void checkNumbers(uint64_t seed, size_t count) {
    for (size_t index = 0; index < count; ++index) {
        Rng rng(caseSeed(seed, index));
        std::string number;
        if (rng.percent(30)) {
            // Lands within three of either limit, on both sides. The sum is formed in 64 bits
            // because INT32_MAX + 3 does not fit into an int32_t.
            const int64_t base = rng.percent(50) ? INT32_MAX : INT32_MIN;
            number = std::to_string(base + int64_t(rng.between(0, 6)) - 3);
        } else {
            if (rng.percent(40)) {
                number += '-';
            }
            // The first digit may be 0, which matters to jsonz_getInt: it then reads the number as
            // octal.
            for (size_t n = rng.percent(10) ? rng.between(10, 600) : rng.between(1, 12); n > 0; --n) {
                number += char('0' + rng.below(10));
            }
        }
        if (rng.percent(40)) {
            number += '.';
            for (size_t n = rng.below(rng.percent(10) ? 400 : 8); n > 0; --n) {
                number += char('0' + rng.below(10));
            }
        }
        if (rng.percent(40)) {
            number += rng.percent(50) ? "e" : "E-";
            // One exponent in five is drawn from up to eleven digits, far beyond what a double can
            // hold; the others are 0 to 11 and often stay convertible.
            number += std::to_string(rng.percent(20) ? rng.next() % 100000000000ull : rng.below(12));
        }
        // Varies the byte after the number between a bracket and white space, to check that
        // conversion ends with the number in both.
        const std::string document = "{\"n\":" + number + (rng.percent(50) ? "}" : " ,\"m\":1}");
        std::string problem = checkReader(document, rng);
        if (problem.empty()) {
            const ExactText text(document);
            problem = checkAccessors(jsonz_findMember(text.begin(), "n"), text.end());
        }
        if (!problem.empty()) {
            ADD_FAILURE() << "case " << index << ": " << problem << "\ntext: " << document;
            break;
        }
    }
}

TEST(JsonRandomInput, NumbersConvertOrGiveTheDefault) {
    checkNumbers(0x6A736F6E04, iterations(10000));
}

// In a locale whose decimal separator is a comma, fractions and exponents still read with the dot.
class CommaLocaleRandom : public ::testing::Test {
protected:
    void SetUp() override {
        // The returned name is copied, because a later setlocale call may overwrite the storage it
        // points to.
        previous_ = setlocale(LC_ALL, nullptr);
        if (!setlocale(LC_ALL, "de_DE.UTF-8") && !setlocale(LC_ALL, "de_DE.utf8")) {
            GTEST_SKIP() << "no de_DE locale on this system";
        }
    }
    // The locale belongs to the whole process, so leaving it set would change the tests that run
    // later. This also runs after a skip, when it changes nothing.
    void TearDown() override { setlocale(LC_ALL, previous_.c_str()); }

private:
    std::string previous_;
};

TEST_F(CommaLocaleRandom, NumbersConvertAsInTheCLocale) {
    checkNumbers(0x6A736F6E07, iterations(4000));
}

TEST(JsonRandomInput, UnescapeFitsItsBufferAndMatchesTheReference) {
    const uint64_t seed = 0x6A736F6E05;
    static const char* const pieces[] = {"\\",      "\\u",      "\\ud83d",    "\\ude00", "\\udbff\\udfff",
                                         "\\u0000", "\\u00e9",  "\\uFFFF",    "\\\"",    "\\n",
                                         "a",       "\xc3\xa9", "\\ud800\\u", "\\u12",   "\\x"};
    for (size_t index = 0, count = iterations(40000); index < count; ++index) {
        Rng rng(caseSeed(seed, index));
        std::string raw;
        for (size_t n = rng.below(16); n > 0; --n) {
            if (rng.percent(50)) {
                raw += pieces[rng.below(sizeof pieces / sizeof pieces[0])];
            } else if (rng.percent(50)) {
                raw += rng.pick("0123456789abcdefABCDEFgu\\");
            } else {
                raw += char(rng.next());
            }
        }
        // The size is passed along because raw may hold NUL bytes, which strlen would stop at. It
        // may also be empty.
        const std::string problem = checkUnescape(raw.data(), raw.size(), nullptr);
        if (!problem.empty()) {
            ADD_FAILURE() << "case " << index << ": " << problem << "\nraw: " << printable(raw, 400);
            break;
        }
    }
}

// The longest of them runs as shards, side by side (qvtest::shardCases).
constexpr size_t kWriterShards = 4;
class JsonRandomWriter : public ::testing::TestWithParam<size_t> {};
INSTANTIATE_TEST_SUITE_P(Shard, JsonRandomWriter, ::testing::Range<size_t>(0, kWriterShards));

TEST_P(JsonRandomWriter, ChainsKeepLayoutAndValidJson) {
    const uint64_t seed = 0x6A736F6E06;
    const qvtest::Cases cases = qvtest::shardCases(iterations(1500), GetParam(), kWriterShards);
    for (size_t index = cases.first; index < cases.end; ++index) {
        // The seed takes the index within the full run, not within the shard, so a case stays the
        // same whichever shard runs it.
        Rng rng(caseSeed(seed, index));
        const std::string problem = runWriterChain(rng);
        if (!problem.empty()) {
            ADD_FAILURE() << "case " << index << ": " << problem;
            break;
        }
    }
}

} // namespace
