// JSON writer: in-place insertion into a sentinel-terminated buffer.
#include "jsonz/writer.h"

#include "jsonz/writer_internal.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

namespace {

// Second byte of the two-byte escape of c, or 0 when c has none.
constexpr char shortEscape(unsigned char c) {
    switch (c) {
    case 0x08:
        return 'b';
    case 0x09:
        return 't';
    case 0x0A:
        return 'n';
    case 0x0C:
        return 'f';
    case 0x0D:
        return 'r';
    case '"':
        return '"';
    case '\\':
        return '\\';
    default:
        return 0;
    }
}

constexpr bool needsUnicodeEscape(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// The escaped width of every byte value: 1, 2 (a short escape) or 6 (\u00XX).
struct EscapeWidths {
    unsigned char of[256];
};

constexpr EscapeWidths makeEscapeWidths() {
    EscapeWidths widths{};
    for (int c = 0; c < 256; ++c) {
        widths.of[c] = shortEscape(static_cast<unsigned char>(c))          ? 2
                       : needsUnicodeEscape(static_cast<unsigned char>(c)) ? 6
                                                                           : 1;
    }
    return widths;
}

// One table lookup per byte: paths are escaped byte by byte on every JSON output.
constexpr EscapeWidths escapeWidths = makeEscapeWidths();

inline bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Lengths are added with saturation: a sum that wrapped would let an oversized member pass the room
// check, while UINT32_MAX can never fit a buffer whose size is a uint32_t.
inline uint32_t addSaturated(uint32_t a, uint32_t b) {
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

char* addFormatted(char* at, const char* name, const char* digits, int length) {
    if (!at || length <= 0) {
        return nullptr;
    }
    char* p = jsonz_makeRoom(at, addSaturated(jsonz_memberNameLength(name), uint32_t(length)));
    if (!p) {
        return nullptr;
    }
    p = jsonz_writeMemberName(p, name);
    memcpy(p, digits, size_t(length));
    return p + length;
}

} // namespace

extern "C" {

size_t jsonz_escapedSize(const char* text, size_t length) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t size = 0;
    for (size_t i = 0; i < length; ++i) {
        const size_t width = escapeWidths.of[bytes[i]];
        if (size > SIZE_MAX - width) {
            return SIZE_MAX;
        }
        size += width;
    }
    return size;
}

char* jsonz_writeEscapedBytes(char* destination, const char* text, size_t length) {
    static const char hexDigits[] = "0123456789abcdef";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    char* out = destination;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        if (escapeWidths.of[c] == 1) {
            *out++ = char(c);
        } else if (const char escape = shortEscape(c)) {
            out[0] = '\\';
            out[1] = escape;
            out += 2;
        } else {
            out[0] = '\\';
            out[1] = 'u';
            out[2] = '0';
            out[3] = '0';
            out[4] = hexDigits[c >> 4];
            out[5] = hexDigits[c & 0xF];
            out += 6;
        }
    }
    return out;
}

uint32_t jsonz_escapedLength(const char* text) {
    const size_t size = jsonz_escapedSize(text, strlen(text));
    return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

char* jsonz_writeEscaped(char* destination, const char* text) {
    return jsonz_writeEscapedBytes(destination, text, strlen(text));
}

uint32_t jsonz_memberNameLength(const char* name) {
    return name ? addSaturated(jsonz_escapedLength(name), 3) : 0;
}

char* jsonz_writeMemberName(char* destination, const char* name) {
    if (!name) {
        return destination;
    }
    char* p = destination;
    *p++ = '"';
    p = jsonz_writeEscaped(p, name);
    *p++ = '"';
    *p++ = ':';
    return p;
}

char* jsonz_makeRoom(char* at, uint32_t n) {
    if (!at) {
        return nullptr;
    }
    enum { noComma, commaAfter, commaBefore } comma;
    char* gap = at;
    const char c = *at;
    if (c == '{' || c == '[') {
        // Prepend: the member goes right after the bracket.
        gap = at + 1;
        const char* next = gap;
        while (isWhiteSpace(*next)) {
            ++next;
        }
        comma = *next == (c == '{' ? '}' : ']') ? noComma : commaAfter;
    } else if (c == '}' || c == ']') {
        // Append: the member goes before the bracket.
        const char* previous = at - 1;
        while (isWhiteSpace(*previous)) {
            --previous;
        }
        comma = *previous == (c == '}' ? '{' : '[') ? noComma : commaBefore;
    } else if (c == '\0') {
        comma = noComma;
    } else {
        // Insert after the value that ends at `at`.
        comma = commaBefore;
    }

    const uint64_t m = uint64_t(n) + (comma == noComma ? 0 : 1);
    char* const end = gap + strlen(gap);
    // Between the NUL and the sentinel every byte is zero, so m zero bytes behind the NUL mean room.
    for (uint64_t i = 1; i <= m; ++i) {
        if (end[i] != '\0') {
            return nullptr;
        }
    }
    memmove(gap + m, gap, size_t(end - gap));
    end[m] = '\0';

    switch (comma) {
    case commaAfter:
        gap[m - 1] = ',';
        return gap;
    case commaBefore:
        gap[0] = ',';
        return gap + 1;
    default:
        return gap;
    }
}

char* jsonz_initBuffer(char* buffer, uint32_t size, const char* text) {
    if (!buffer) {
        return nullptr;
    }
    size_t length;
    if (text) {
        length = strlen(text);
        if (length + 1 >= size) {
            return nullptr;
        }
        // memmove: the owner may re-place the text that already sits in this buffer.
        memmove(buffer, text, length + 1);
    } else {
        // Bounded: a buffer without a NUL inside it must not be read past its end.
        length = strnlen(buffer, size);
        if (length + 1 >= size) {
            return nullptr;
        }
    }
    memset(buffer + length + 1, 0, size - length - 2);
    buffer[size - 1] = JSONZ_SENTINEL;
    // An empty text has no last byte; its NUL is the only valid insertion point.
    return length ? buffer + length - 1 : buffer;
}

char* jsonz_addString(char* at, const char* name, const char* value) {
    if (!at) {
        return nullptr;
    }
    const uint32_t n =
        addSaturated(jsonz_memberNameLength(name), addSaturated(jsonz_escapedLength(value), 2));
    char* p = jsonz_makeRoom(at, n);
    if (!p) {
        return nullptr;
    }
    p = jsonz_writeMemberName(p, name);
    *p++ = '"';
    p = jsonz_writeEscaped(p, value);
    *p++ = '"';
    return p;
}

char* jsonz_addInt(char* at, const char* name, int32_t value) {
    char digits[64];
    return addFormatted(at, name, digits, snprintf(digits, sizeof digits, "%i", int(value)));
}

char* jsonz_addUInt(char* at, const char* name, uint32_t value) {
    char digits[64];
    return addFormatted(at, name, digits, snprintf(digits, sizeof digits, "%u", unsigned(value)));
}

char* jsonz_addUInt64(char* at, const char* name, uint64_t value) {
    char digits[64];
    return addFormatted(at, name, digits, snprintf(digits, sizeof digits, "%" PRIu64, value));
}

char* jsonz_addInt64(char* at, const char* name, int64_t value) {
    char digits[64];
    return addFormatted(at, name, digits, snprintf(digits, sizeof digits, "%" PRId64, value));
}

char* jsonz_addLiteral(char* at, const char* name, const char* value) {
    const size_t length = strlen(value);
    return length > INT32_MAX ? nullptr : addFormatted(at, name, value, int(length));
}

char* jsonz_addObject(char* at, const char* name) {
    if (!at) {
        return nullptr;
    }
    char* p = jsonz_makeRoom(at, addSaturated(jsonz_memberNameLength(name), 2));
    if (!p) {
        return nullptr;
    }
    p = jsonz_writeMemberName(p, name);
    *p++ = '{';
    *p++ = '}';
    return p;
}

} // extern "C"
