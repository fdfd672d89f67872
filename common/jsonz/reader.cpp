// JSON reader: recursive descent over NUL-terminated text, no allocation, no writes to the text.
#include "jsonz/reader.h"

#include "jsonz/reader_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

inline bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline const char* skipWhiteSpace(const char* p) {
    while (isWhiteSpace(*p)) {
        ++p;
    }
    return p;
}

inline bool isDigit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

// Value of a hexadecimal digit, or -1.
inline int hexValue(char c) {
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

inline const char* fail(jsonz_Value* value, const char* at, size_t code) {
    value->type = jsonz_typeNone;
    value->text = at;
    value->length = code;
    value->isFloat = false;
    return nullptr;
}

// Bytes a string scan passes over without a closer look: everything but NUL, controls, quote and
// backslash.
struct PlainStringBytes {
    bool plain[256];
    constexpr PlainStringBytes() : plain() {
        for (int c = 0x20; c < 256; ++c) {
            plain[c] = c != '"' && c != '\\';
        }
    }
};
constexpr PlainStringBytes plainStringBytes;

const char* parseString(const char* at, jsonz_Value* value) {
    value->type = jsonz_typeString;
    if (*at != '"') {
        return fail(value, at, jsonz_errorDoubleQuoteExpected);
    }
    const char* const begin = at + 1;
    const char* p = begin;
    for (;;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (plainStringBytes.plain[c]) {
            ++p;
        } else if (c == '"') {
            break;
        } else if (c == '\\') {
            switch (p[1]) {
            case '"':
            case '/':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                p += 2;
                break;
            case 'u':
                // Checked one by one, so the scan never passes the text's NUL.
                for (int i = 2; i < 6; ++i) {
                    if (hexValue(p[i]) < 0) {
                        return fail(value, p + i, jsonz_errorInvalidStringSequence);
                    }
                }
                p += 6;
                break;
            default:
                return fail(value, p + 1, jsonz_errorInvalidStringSequence);
            }
        } else {
            // The end of the text or a raw control byte.
            return fail(value, p, jsonz_errorDoubleQuoteExpected);
        }
    }
    value->text = begin;
    value->length = size_t(p - begin);
    return p + 1;
}

const char* parseNumber(const char* at, jsonz_Value* value) {
    value->type = jsonz_typeNumber;
    value->text = at;
    value->isFloat = false;
    const char* p = at;
    if (*p == '-') {
        ++p;
    } else if (!isDigit(*p)) {
        return nullptr;
    }
    while (isDigit(*p)) {
        ++p;
    }
    if (*p == '.') {
        value->isFloat = true;
        ++p;
        while (isDigit(*p)) {
            ++p;
        }
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p != '+' && *p != '-' && !isDigit(*p)) {
            return nullptr;
        }
        ++p;
        while (isDigit(*p)) {
            ++p;
        }
        value->isFloat = true;
    }
    value->length = size_t(p - at);
    return p;
}

const char* parseBool(const char* at, jsonz_Value* value) {
    value->type = jsonz_typeBool;
    if (at[0] == 't' && at[1] == 'r' && at[2] == 'u' && at[3] == 'e') {
        value->boolean = true;
        return at + 4;
    }
    if (at[0] == 'f' && at[1] == 'a' && at[2] == 'l' && at[3] == 's' && at[4] == 'e') {
        value->boolean = false;
        return at + 5;
    }
    return nullptr;
}

const char* parseNull(const char* at, jsonz_Value* value) {
    value->type = jsonz_typeNull;
    if (at[0] == 'n' && at[1] == 'u' && at[2] == 'l' && at[3] == 'l') {
        return at + 4;
    }
    return nullptr;
}

const char* parseValue(const char* at, jsonz_Value* value, uint32_t depth);

const char* parseKey(const char* at, jsonz_Value* value) {
    const char* p = parseString(at, value);
    if (!p) {
        return nullptr;
    }
    p = skipWhiteSpace(p);
    if (*p != ':') {
        return fail(value, p, jsonz_errorColonExpected);
    }
    return skipWhiteSpace(p + 1);
}

// A value and its separator inside a container closed by `close`; returns the next member or the
// closing bracket. endCode is the container's own error for a text that ends here.
inline const char* parseItem(const char* at, jsonz_Value* value, uint32_t depth, char close, size_t endCode) {
    const char* p = parseValue(at, value, depth);
    if (!p) {
        return nullptr;
    }
    p = skipWhiteSpace(p);
    if (*p == ',') {
        p = skipWhiteSpace(p + 1);
        if (*p == close) {
            return fail(value, p, jsonz_errorTrailingComma);
        }
        return p;
    }
    if (*p == close) {
        return p;
    }
    return fail(value, p, *p == '\0' ? endCode : size_t(jsonz_errorCommaExpected));
}

const char* parseMemberValue(const char* at, jsonz_Value* value, uint32_t depth) {
    return parseItem(at, value, depth, '}', jsonz_errorCurlyBracketExpected);
}

const char* parseElement(const char* at, jsonz_Value* value, uint32_t depth) {
    return parseItem(at, value, depth, ']', jsonz_errorSquareBracketExpected);
}

// Members and elements are parsed into the container's own record, which keeps the first error;
// on success the record is set back to the container.
const char* parseObject(const char* at, jsonz_Value* value, uint32_t depth) {
    if (*at != '{') {
        return fail(value, at, jsonz_errorCurlyBracketExpected);
    }
    if (depth >= JSONZ_MAX_DEPTH) {
        return fail(value, at, jsonz_errorNestingTooDeep);
    }
    const char* p = skipWhiteSpace(at + 1);
    if (*p == '\0') {
        return fail(value, p, jsonz_errorCurlyBracketExpected);
    }
    while (*p != '}') {
        p = parseKey(p, value);
        if (!p) {
            return nullptr;
        }
        p = parseMemberValue(p, value, depth + 1);
        if (!p) {
            return nullptr;
        }
    }
    value->type = jsonz_typeObject;
    value->text = at;
    return p + 1;
}

const char* parseArray(const char* at, jsonz_Value* value, uint32_t depth) {
    if (*at != '[') {
        return fail(value, at, jsonz_errorSquareBracketExpected);
    }
    if (depth >= JSONZ_MAX_DEPTH) {
        return fail(value, at, jsonz_errorNestingTooDeep);
    }
    const char* p = skipWhiteSpace(at + 1);
    if (*p == '\0') {
        return fail(value, p, jsonz_errorSquareBracketExpected);
    }
    while (*p != ']') {
        p = parseElement(p, value, depth + 1);
        if (!p) {
            return nullptr;
        }
    }
    value->type = jsonz_typeArray;
    value->text = at;
    return p + 1;
}

// The six parsers are tried in the order string, number, object, array, boolean, null, keeping the
// error that got furthest (ties to the earlier parser). Only one of them can get past a value's
// first byte, and the string, object and array parsers fail right at a byte that does not open
// their kind, so the first byte picks the one parser whose outcome decides; every other byte gives
// the string parser's error at the position. The one failure at the opening bracket itself, the
// nesting bound, is reported rather than lost to the tie.
const char* parseValue(const char* at, jsonz_Value* value, uint32_t depth) {
    const char* p;
    switch (*at) {
    case '"':
        return parseString(at, value);
    case '{':
        return parseObject(at, value, depth);
    case '[':
        return parseArray(at, value, depth);
    case 't':
    case 'f':
        p = parseBool(at, value);
        break;
    case 'n':
        p = parseNull(at, value);
        break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        p = parseNumber(at, value);
        break;
    default:
        p = nullptr;
        break;
    }
    return p ? p : fail(value, at, jsonz_errorDoubleQuoteExpected);
}

// Sign and range of a double whose truncation must fit an int32_t; false for NaN and infinities too.
inline bool truncatesToInt32(double d) {
    return d > -2147483649.0 && d < 2147483648.0;
}

bool convertNumber(const jsonz_Value* number, bool decimal, int32_t* result) {
    if (!number->isFloat) {
        // strtoll applies the scanning rules of "%i" (base 0) and "%d" (base 10) from the same byte,
        // and unlike sscanf reports values that do not fit.
        char* end;
        errno = 0;
        const long long integer = strtoll(number->text, &end, decimal ? 10 : 0);
        if (end == number->text || errno == ERANGE || integer < INT32_MIN || integer > INT32_MAX) {
            return false;
        }
        *result = int32_t(integer);
        return true;
    }
    // strtod follows the "%lg" rules, including the locale's decimal separator: in a comma locale
    // the number is read from a copy with its "." replaced.
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.1f", 1.5);
    const char* text = number->text;
    if (buffer[1] == ',') {
        const size_t length = number->length < sizeof buffer - 1 ? number->length : sizeof buffer - 1;
        memcpy(buffer, number->text, length);
        buffer[length] = '\0';
        if (char* dot = static_cast<char*>(memchr(buffer, '.', length))) {
            *dot = ',';
        }
        text = buffer;
    }
    char* end;
    const double d = strtod(text, &end);
    if (end == text || !truncatesToInt32(d)) {
        return false;
    }
    *result = int32_t(d);
    return true;
}

// The accessors never fail, so the conversion leaves errno as it found it.
bool numberToInt(const jsonz_Value* number, bool decimal, int32_t* result) {
    const int savedErrno = errno;
    const bool converted = convertNumber(number, decimal, result);
    errno = savedErrno;
    return converted;
}

int32_t getInt(const char* at, int32_t defaultValue, const char** end, bool decimal) {
    jsonz_Value value;
    const char* after = jsonz_parse(at, &value);
    int32_t result;
    if (after && value.type == jsonz_typeNumber && jsonz_numberToInt(&value, decimal, &result)) {
        if (end) {
            *end = after;
        }
        return result;
    }
    if (end) {
        *end = nullptr;
    }
    return defaultValue;
}

} // namespace

extern "C" {

const char* jsonz_parseValue(const char* at, jsonz_Value* value, uint32_t depth) {
    jsonz_Value scratch;
    return parseValue(at, value ? value : &scratch, depth);
}

const char* jsonz_parseString(const char* at, jsonz_Value* value) {
    jsonz_Value scratch;
    return parseString(at, value ? value : &scratch);
}

const char* jsonz_parseNumber(const char* at, jsonz_Value* value) {
    jsonz_Value scratch;
    return parseNumber(at, value ? value : &scratch);
}

const char* jsonz_parseObject(const char* at, jsonz_Value* value, uint32_t depth) {
    jsonz_Value scratch;
    return parseObject(at, value ? value : &scratch, depth);
}

const char* jsonz_parseArray(const char* at, jsonz_Value* value, uint32_t depth) {
    jsonz_Value scratch;
    return parseArray(at, value ? value : &scratch, depth);
}

const char* jsonz_parseBool(const char* at, jsonz_Value* value) {
    jsonz_Value scratch;
    return parseBool(at, value ? value : &scratch);
}

const char* jsonz_parseNull(const char* at, jsonz_Value* value) {
    jsonz_Value scratch;
    return parseNull(at, value ? value : &scratch);
}

const char* jsonz_parseKey(const char* at, jsonz_Value* value) {
    jsonz_Value scratch;
    return parseKey(at, value ? value : &scratch);
}

const char* jsonz_parseMemberValue(const char* at, jsonz_Value* value, uint32_t depth) {
    jsonz_Value scratch;
    return parseMemberValue(at, value ? value : &scratch, depth);
}

const char* jsonz_parseElement(const char* at, jsonz_Value* value, uint32_t depth) {
    jsonz_Value scratch;
    return parseElement(at, value ? value : &scratch, depth);
}

const char* jsonz_parse(const char* at, jsonz_Value* value) {
    jsonz_Value scratch;
    if (!value) {
        value = &scratch;
    }
    if (!at) {
        return fail(value, nullptr, jsonz_errorValueExpected);
    }
    return parseValue(skipWhiteSpace(at), value, 0);
}

const char* jsonz_containerEnd(const char* at) {
    if (!at) {
        return nullptr;
    }
    jsonz_Value scratch;
    const char* end;
    if (*at == '{') {
        end = parseObject(at, &scratch, 0);
    } else if (*at == '[') {
        end = parseArray(at, &scratch, 0);
    } else {
        return nullptr;
    }
    return end ? end - 1 : nullptr;
}

const char* jsonz_findMember(const char* at, const char* name) {
    if (!at) {
        return nullptr;
    }
    const char* p = skipWhiteSpace(at);
    if (*p != '{') {
        return nullptr;
    }
    p = skipWhiteSpace(p + 1);
    jsonz_Value key;
    for (;;) {
        const char* member = parseKey(p, &key);
        if (!member) {
            return nullptr;
        }
        if (jsonz_keyEquals(name, key.text, key.length)) {
            return member;
        }
        p = parseMemberValue(member, &key, 1);
        if (!p) {
            return nullptr;
        }
    }
}

const char* jsonz_getString(const char* at, const char* defaultText, size_t* length, const char** end) {
    jsonz_Value value;
    const char* after = jsonz_parse(at, &value);
    if (after && value.type == jsonz_typeString) {
        if (length) {
            *length = value.length;
        }
        if (end) {
            *end = after;
        }
        return value.text;
    }
    if (length) {
        *length = defaultText ? strlen(defaultText) : 0;
    }
    if (end) {
        *end = nullptr;
    }
    return defaultText;
}

int32_t jsonz_getInt(const char* at, int32_t defaultValue, const char** end) {
    return getInt(at, defaultValue, end, false);
}

int32_t jsonz_getDecimalInt(const char* at, int32_t defaultValue, const char** end) {
    return getInt(at, defaultValue, end, true);
}

bool jsonz_getBool(const char* at, bool defaultValue, const char** end) {
    jsonz_Value value;
    const char* after = jsonz_parse(at, &value);
    const bool found = after && value.type == jsonz_typeBool;
    if (end) {
        *end = found ? after : nullptr;
    }
    return found ? value.boolean : defaultValue;
}

unsigned char jsonz_unescaperNext(jsonz_Unescaper* decoder) {
    if (decoder->pending) {
        const unsigned char next = static_cast<unsigned char>(decoder->pending);
        decoder->pending >>= 8;
        return next;
    }
    if (decoder->remaining == 0) {
        decoder->cursor = nullptr;
        return 0;
    }
    const char* p = decoder->cursor;
    if (*p != '\\') {
        decoder->cursor = p + 1;
        --decoder->remaining;
        return static_cast<unsigned char>(*p);
    }
    // Failures return 0 and leave the cursor non-null.
    if (decoder->remaining < 2) {
        return 0;
    }
    unsigned char simple;
    switch (p[1]) {
    case '"':
        simple = 0x22;
        break;
    case '/':
        simple = 0x2F;
        break;
    case '\\':
        simple = 0x5C;
        break;
    case 'b':
        simple = 0x08;
        break;
    case 'f':
        simple = 0x0C;
        break;
    case 'n':
        simple = 0x0A;
        break;
    case 'r':
        simple = 0x0D;
        break;
    case 't':
        simple = 0x09;
        break;
    case 'u':
        simple = 0;
        break;
    default:
        return 0;
    }
    if (simple) {
        decoder->cursor = p + 2;
        decoder->remaining -= 2;
        return simple;
    }

    // \uXXXX, possibly the high half of a surrogate pair.
    auto hex4 = [](const char* digits, uint32_t* out) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexValue(digits[i]);
            if (h < 0) {
                return false;
            }
            v = v << 4 | uint32_t(h);
        }
        *out = v;
        return true;
    };
    size_t remaining = decoder->remaining - 2;
    p += 2;
    uint32_t unit;
    if (remaining < 4 || !hex4(p, &unit)) {
        return 0;
    }
    p += 4;
    remaining -= 4;
    uint32_t codePoint = unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
        // Only a high surrogate followed by a low one forms a character; any other combination
        // would decode to an unrelated code point.
        uint32_t low;
        if (unit > 0xDBFF || remaining < 6 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, &low) ||
            low < 0xDC00 || low > 0xDFFF) {
            return 0;
        }
        p += 6;
        remaining -= 6;
        codePoint = 0x10000 + ((unit - 0xD800) * 0x400) + ((low - 0xDC00) & 0xFFFF);
    }
    if (codePoint >= 0x200000 || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    decoder->cursor = p;
    decoder->remaining = remaining;
    // UTF-8, lead byte first; the continuation bytes wait in pending, next one lowest.
    if (codePoint < 0x80) {
        // Code point 0 comes out as the 0 byte, which stops decoding with the cursor still set.
        return static_cast<unsigned char>(codePoint);
    }
    uint32_t lead;
    if (codePoint < 0x800) {
        lead = 0xC0 | codePoint >> 6;
        decoder->pending = 0x80 | (codePoint & 0x3F);
    } else if (codePoint < 0x10000) {
        lead = 0xE0 | codePoint >> 12;
        decoder->pending = (0x80 | (codePoint >> 6 & 0x3F)) | (0x80 | (codePoint & 0x3F)) << 8;
    } else {
        lead = 0xF0 | codePoint >> 18;
        decoder->pending = (0x80 | (codePoint >> 12 & 0x3F)) | (0x80 | (codePoint >> 6 & 0x3F)) << 8 |
                           (0x80 | (codePoint & 0x3F)) << 16;
    }
    return static_cast<unsigned char>(lead);
}

char* jsonz_unescape(const char* raw, size_t rawLength, char* out) {
    jsonz_Unescaper decoder = {0, rawLength, raw};
    char* p = out;
    while (const unsigned char c = jsonz_unescaperNext(&decoder)) {
        *p++ = char(c);
    }
    *p = '\0';
    return decoder.cursor ? nullptr : p;
}

bool jsonz_keyEquals(const char* name, const char* rawKey, size_t rawLength) {
    // Plain bytes compare directly; the decoder takes over at the first escape.
    size_t i = 0;
    while (i < rawLength && rawKey[i] != '\\') {
        if (name[i] != rawKey[i]) {
            return false;
        }
        if (rawKey[i] == '\0') {
            return true;
        }
        ++i;
    }
    jsonz_Unescaper decoder = {0, rawLength - i, rawKey + i};
    const unsigned char* n = reinterpret_cast<const unsigned char*>(name + i);
    for (;; ++n) {
        const unsigned char c = jsonz_unescaperNext(&decoder);
        if (c != *n) {
            return false;
        }
        if (c == 0) {
            return true;
        }
    }
}

bool jsonz_numberToInt(const jsonz_Value* number, bool decimal, int32_t* result) {
    return numberToInt(number, decimal, result);
}

} // extern "C"
