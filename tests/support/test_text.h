// Text helpers shared by the randomised and hostile-input tests.
#ifndef QVTEST_TEST_TEXT_H
#define QVTEST_TEST_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_random.h"

namespace qvtest {

// The JSON writer's escaping, written out independently so that it can judge the writer.
inline std::string jsonEscaped(const std::string& text) {
    static const char simpleBytes[] = "\b\t\n\f\r\"\\";
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const char* simple = c ? strchr(simpleBytes, c) : nullptr;
        if (simple) {
            out += '\\';
            out += "btnfr\"\\"[simple - simpleBytes];
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out;
}

// The first `limit` bytes of text for a failure message: printable ASCII as it stands, every other
// byte and the backslash as \xNN, and the length when the text was cut.
inline std::string printable(const std::string& text, size_t limit = 160) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    if (text.size() > limit) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

// A name or value of bytes from 1 to 255 for the writers: up to maxLength bytes, and with
// longPercent a length from longMin to longMax; 30 percent of the bytes from `favoured` (those that
// need escaping, say).
inline std::string randomText(Rng& rng, size_t maxLength, unsigned longPercent, size_t longMin,
                              size_t longMax, const char* favoured) {
    std::string text(rng.percent(longPercent) ? rng.between(longMin, longMax) : rng.below(maxLength + 1),
                     ' ');
    for (char& c : text) {
        c = rng.percent(30) ? rng.pick(favoured) : char(rng.between(1, 255));
    }
    return text;
}

// What mutateText may do to a text.
struct Mutations {
    std::string alphabet;    // bytes written and inserted (NUL allowed)
    unsigned anyBytePercent; // the share of written and inserted bytes that are arbitrary instead
    uint32_t maxEdits;       // 1 to maxEdits edits per text
    size_t maxSpan;          // longest span duplicated
    std::vector<std::string> snippets = {}; // pieces inserted whole, if any
    size_t maxBracketRun = 0;               // longest run of '[' or '{' inserted; 0: none
};

// Applies random edits to text: a bit flipped, a byte written or inserted, up to four bytes
// deleted, a span of the text duplicated, the rest cut, and where the mutations allow it a snippet
// or a run of opening brackets inserted.
inline std::string mutateText(std::string text, Rng& rng, const Mutations& mutations) {
    const auto byte = [&]() {
        return rng.percent(mutations.anyBytePercent)
                   ? rng.byte()
                   : mutations.alphabet[rng.below(mutations.alphabet.size())];
    };
    const size_t kinds = mutations.maxBracketRun > 0 ? 8 : mutations.snippets.empty() ? 6 : 7;
    for (size_t edits = rng.between(1, mutations.maxEdits); edits > 0; --edits) {
        const size_t at = rng.below(text.size() + 1);
        size_t kind = rng.below(kinds);
        if (kind == 6 && mutations.snippets.empty()) {
            kind = 7;
        }
        switch (kind) {
        case 0:
            if (at < text.size()) {
                text[at] = char(text[at] ^ (1 << rng.below(8)));
            }
            break;
        case 1:
            if (at < text.size()) {
                text[at] = byte();
            }
            break;
        case 2:
            text.insert(at, 1, byte());
            break;
        case 3:
            text.erase(at, rng.between(1, 4));
            break;
        case 4:
            text.insert(at, text.substr(rng.below(text.size() + 1), rng.between(1, mutations.maxSpan)));
            break;
        case 5:
            text.resize(at);
            break;
        case 6:
            text.insert(at, mutations.snippets[rng.below(mutations.snippets.size())]);
            break;
        default:
            text.insert(at,
                        std::string(rng.between(1, mutations.maxBracketRun), rng.percent(50) ? '[' : '{'));
            break;
        }
    }
    return text;
}

} // namespace qvtest

#endif
