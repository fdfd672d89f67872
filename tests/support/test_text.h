// Text helpers shared by the randomised and hostile-input tests.
#ifndef QVTEST_TEST_TEXT_H
#define QVTEST_TEST_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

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

// Applies 1 to maxEdits random edits to text: a byte replaced by any byte, a byte of alphabet
// inserted, up to four bytes deleted, a span of up to maxSpan bytes duplicated, the rest cut, or
// one bit flipped.
inline std::string mutateText(std::string text, std::mt19937& random, const std::string& alphabet,
                              uint32_t maxEdits, size_t maxSpan) {
    const uint32_t edits = 1 + random() % maxEdits;
    for (uint32_t e = 0; e < edits; ++e) {
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 6) {
        case 0:
            if (at < text.size()) {
                text[at] = static_cast<char>(random() & 0xff);
            }
            break;
        case 1:
            text.insert(at, 1, alphabet[random() % alphabet.size()]);
            break;
        case 2:
            text.erase(at, 1 + random() % 4);
            break;
        case 3:
            text.insert(at, text.substr(at, 1 + random() % maxSpan));
            break;
        case 4:
            text.resize(at);
            break;
        default:
            if (at < text.size()) {
                text[at] = static_cast<char>(text[at] ^ (1u << (random() % 8)));
            }
            break;
        }
    }
    return text;
}

} // namespace qvtest

#endif
