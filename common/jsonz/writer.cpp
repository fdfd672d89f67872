// JSON writer: in-place insertion into a sentinel-terminated buffer.
#include "jsonz/writer.h"

#include "jsonz/writer_internal.h"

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

// One table lookup per byte where a byte needs a look at all.
constexpr EscapeWidths escapeWidths = makeEscapeWidths();

inline bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline uint32_t clampToUint32(size_t size) {
    return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

// Copies n bytes, from sizeof(Word) to twice that, as two possibly overlapping words: the first
// and the last of the n bytes.
template <typename Word> inline void copyEnds(char* out, const unsigned char* in, size_t n) {
    Word first, last;
    memcpy(&first, in, sizeof first);
    memcpy(&last, in + n - sizeof last, sizeof last);
    memcpy(out, &first, sizeof first);
    memcpy(out + n - sizeof last, &last, sizeof last);
}

// Copies n bytes with a few fixed-size moves when n is small (the names and numbers of most
// members), which a call of memcpy for a handful of bytes would cost more than.
inline void copyBytes(char* out, const void* from, size_t n) {
    const unsigned char* in = static_cast<const unsigned char*>(from);
    if (n > 16) {
        memcpy(out, in, n);
    } else if (n >= 8) {
        copyEnds<uint64_t>(out, in, n);
    } else if (n >= 4) {
        copyEnds<uint32_t>(out, in, n);
    } else if (n >= 2) {
        copyEnds<uint16_t>(out, in, n);
    } else if (n == 1) {
        out[0] = char(in[0]);
    }
}

// Most names and values need no escaping at all: they are checked eight bytes at a time, and a
// word is looked at byte by byte only when one of its bytes is below 0x20, a quote, a backslash
// or 0x7F. Each test is exact about whether such a byte exists (the borrow of a subtraction starts
// only at a byte that matches), which is all the scan asks.
constexpr uint64_t everyByte(unsigned char c) {
    return 0x0101010101010101ULL * c;
}

inline uint64_t loadWord(const unsigned char* bytes) {
    uint64_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

inline bool wordNeedsEscaping(uint64_t word) {
    const uint64_t quote = word ^ everyByte('"');
    const uint64_t backslash = word ^ everyByte('\\');
    const uint64_t del = word ^ everyByte(0x7F);
    const uint64_t found = ((word - everyByte(0x20)) & ~word) | ((quote - everyByte(1)) & ~quote) |
                           ((backslash - everyByte(1)) & ~backslash) | ((del - everyByte(1)) & ~del);
    return (found & everyByte(0x80)) != 0;
}

// The number of bytes at the start of bytes[0, length) that need no escaping, a multiple of eight
// unless it is length itself.
inline size_t plainPrefix(const unsigned char* bytes, size_t length) {
    size_t i = 0;
    while (i + 8 <= length && !wordNeedsEscaping(loadWord(bytes + i))) {
        i += 8;
    }
    if (i + 8 > length) {
        while (i < length && escapeWidths.of[bytes[i]] == 1) {
            ++i;
        }
    }
    return i;
}

// The escaped size of length bytes; no sum can wrap while length is at most SIZE_MAX / 6.
size_t escapedSizeOf(const unsigned char* bytes, size_t length) {
    size_t size = 0;
    size_t i = 0;
    while (i < length) {
        const size_t plain = plainPrefix(bytes + i, length - i);
        size += plain;
        i += plain;
        // The word in which the scan stopped, byte by byte.
        for (const size_t stop = i + 8 < length ? i + 8 : length; i < stop; ++i) {
            size += escapeWidths.of[bytes[i]];
        }
    }
    return size;
}

// The escaped size of length bytes, saturating at SIZE_MAX.
size_t escapedSize(const unsigned char* bytes, size_t length) {
    if (length <= SIZE_MAX / 6) {
        return escapedSizeOf(bytes, length);
    }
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

// One byte escaped at out; returns the position after it.
inline char* writeEscapedByte(char* out, unsigned char c) {
    static const char hexDigits[] = "0123456789abcdef";
    if (const char escape = shortEscape(c)) {
        out[0] = '\\';
        out[1] = escape;
        return out + 2;
    }
    out[0] = '\\';
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = hexDigits[c >> 4];
    out[5] = hexDigits[c & 0xF];
    return out + 6;
}

char* writeEscapedOf(char* out, const unsigned char* bytes, size_t length) {
    size_t i = 0;
    while (i < length) {
        const size_t plain = plainPrefix(bytes + i, length - i);
        copyBytes(out, bytes + i, plain);
        out += plain;
        i += plain;
        // The word in which the scan stopped, byte by byte.
        for (const size_t stop = i + 8 < length ? i + 8 : length; i < stop; ++i) {
            const unsigned char c = bytes[i];
            out = escapeWidths.of[c] == 1 ? (*out = char(c), out + 1) : writeEscapedByte(out, c);
        }
    }
    return out;
}

// The length of the start of a NUL-terminated text that needs no escaping, four bytes a round. The
// NUL ends it (it is escaped when counted, \u0000, so never plain), and a byte is read only once
// the bytes before it were found plain, none of them the NUL.
inline size_t plainLength(const unsigned char* bytes) {
    size_t i = 0;
    for (;; i += 4) {
        if (escapeWidths.of[bytes[i]] != 1) {
            return i;
        }
        if (escapeWidths.of[bytes[i + 1]] != 1) {
            return i + 1;
        }
        if (escapeWidths.of[bytes[i + 2]] != 1) {
            return i + 2;
        }
        if (escapeWidths.of[bytes[i + 3]] != 1) {
            return i + 3;
        }
    }
}

// A NUL-terminated name or value measured once: its length, its escaped length and the length of
// its start that needs no escaping. It is measured and written in runs of plain bytes, each ended
// by a byte to escape or by the NUL.
struct Text {
    explicit Text(const char* text) : bytes(reinterpret_cast<const unsigned char*>(text)) {
        size_t i = plainLength(bytes);
        plain = i;
        uint64_t size = i;
        while (bytes[i] != '\0') {
            size += escapeWidths.of[bytes[i]];
            const size_t run = plainLength(bytes + i + 1);
            size += run;
            i += 1 + run;
        }
        length = i;
        escaped = size;
    }

    char* writeEscaped(char* out) const {
        copyBytes(out, bytes, plain);
        out += plain;
        for (size_t i = plain; i < length;) {
            out = writeEscapedByte(out, bytes[i]);
            const size_t run = plainLength(bytes + i + 1);
            copyBytes(out, bytes + i + 1, run);
            out += run;
            i += 1 + run;
        }
        return out;
    }

    const unsigned char* bytes;
    size_t length;
    size_t plain;
    uint64_t escaped;
};

// Lengths inside the writer are 64-bit sums of sizes that texts in memory can have, which never
// wrap; the room check refuses every one that exceeds the buffer.

// A member's name, or none (an array element).
struct Name {
    explicit Name(const char* name) : text(name ? name : ""), present(name != nullptr) {}
    // Two quotes and the colon around the escaped name, or nothing.
    uint64_t memberLength() const { return present ? text.escaped + 3 : 0; }
    char* write(char* out) const {
        if (!present) {
            return out;
        }
        *out++ = '"';
        out = text.writeEscaped(out);
        *out++ = '"';
        *out++ = ':';
        return out;
    }
    Text text;
    bool present;
};

// Decimal digits, two at a time from a table, in independent groups of four and eight, so that
// the divisions of one group do not wait for those of the next.
const char digitPairs[] = "00010203040506070809"
                          "10111213141516171819"
                          "20212223242526272829"
                          "30313233343536373839"
                          "40414243444546474849"
                          "50515253545556575859"
                          "60616263646566676869"
                          "70717273747576777879"
                          "80818283848586878889"
                          "90919293949596979899";

inline char* twoDigits(char* out, uint32_t value) {
    memcpy(out, digitPairs + 2 * value, 2);
    return out + 2;
}

// value < 10000, with leading zeros.
inline char* fourDigits(char* out, uint32_t value) {
    return twoDigits(twoDigits(out, value / 100), value % 100);
}

// value < 100000000, with leading zeros.
inline char* eightDigits(char* out, uint32_t value) {
    return fourDigits(fourDigits(out, value / 10000), value % 10000);
}

// value < 10000, without leading zeros.
inline char* upToFourDigits(char* out, uint32_t value) {
    if (value < 10) {
        *out = char('0' + value);
        return out + 1;
    }
    if (value < 100) {
        return twoDigits(out, value);
    }
    if (value < 1000) {
        *out = char('0' + value / 100);
        return twoDigits(out + 1, value % 100);
    }
    return fourDigits(out, value);
}

// value < 100000000, without leading zeros.
inline char* upToEightDigits(char* out, uint32_t value) {
    if (value < 10000) {
        return upToFourDigits(out, value);
    }
    return fourDigits(upToFourDigits(out, value / 10000), value % 10000);
}

inline char* formatUnsigned(char* out, uint32_t value) {
    if (value < 100000000) {
        return upToEightDigits(out, value);
    }
    return eightDigits(upToFourDigits(out, value / 100000000), value % 100000000);
}

// 32-bit division where it suffices: a 64-bit one is a library call on 32-bit processors.
inline char* formatUnsigned(char* out, uint64_t value) {
    if (value <= UINT32_MAX) {
        return formatUnsigned(out, uint32_t(value));
    }
    const uint64_t high = value / 100000000;
    const uint32_t low = uint32_t(value % 100000000);
    if (high < 100000000) {
        return eightDigits(upToEightDigits(out, uint32_t(high)), low);
    }
    // At most twenty digits: four, eight and eight.
    out = upToFourDigits(out, uint32_t(high / 100000000));
    return eightDigits(eightDigits(out, uint32_t(high % 100000000)), low);
}

// The decimal text of a number in a 64-byte scratch buffer, as "%i", "%u" and their 64-bit forms
// print it: no padding, "-" before a negative value.
struct Digits {
    template <class Unsigned> explicit Digits(Unsigned value) : end(formatUnsigned(scratch, value)) {}
    template <class Unsigned>
    Digits(bool negative, Unsigned magnitude)
        : end(formatUnsigned(negative ? (scratch[0] = '-', scratch + 1) : scratch, magnitude)) {}
    uint32_t length() const { return uint32_t(end - scratch); }
    char scratch[64];
    char* end;
};

// The room-making steps; see jsonz_makeRoom. Inlined into every insertion.
inline char* makeRoom(char* at, uint64_t n) {
    enum { noComma, commaAfter, commaBefore } comma;
    char* gap = at;
    const char c = *at;
    if (c == '}' || c == ']') {
        // Append, the usual insertion: the member goes before the bracket.
        const char* previous = at - 1;
        while (isWhiteSpace(*previous)) {
            --previous;
        }
        comma = *previous == (c == '}' ? '{' : '[') ? noComma : commaBefore;
    } else if (c == '{' || c == '[') {
        // Prepend: the member goes right after the bracket.
        gap = at + 1;
        const char* next = gap;
        while (isWhiteSpace(*next)) {
            ++next;
        }
        comma = *next == (c == '{' ? '}' : ']') ? noComma : commaAfter;
    } else if (c == '\0') {
        comma = noComma;
    } else {
        // Insert after the value that ends at `at`.
        comma = commaBefore;
    }

    const uint64_t m = n + (comma == noComma ? 0 : 1);
    // Most insertions append near the end of the text: a short rest is measured and moved in place.
    char* end = gap;
    for (int i = 0; i < 4 && *end != '\0'; ++i) {
        end += end[1] == '\0' ? 1 : end[2] == '\0' ? 2 : end[3] == '\0' ? 3 : 4;
    }
    if (*end != '\0') {
        end += strlen(end);
    }
    // The sentinel among the m bytes behind the NUL means no room. The search stops at the sentinel,
    // the buffer's last byte, however large m is.
    if (memchr(end + 1, JSONZ_SENTINEL, m > SIZE_MAX ? SIZE_MAX : size_t(m)) != nullptr) {
        return nullptr;
    }
    if (end - gap <= 16) {
        for (char* p = end; p > gap;) {
            --p;
            p[m] = *p;
        }
    } else {
        memmove(gap + m, gap, size_t(end - gap));
    }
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

// A member whose value is written as it stands (digits, a literal, "{}").
inline char* addVerbatim(char* at, const char* name, const char* value, uint32_t length) {
    if (!at) {
        return nullptr;
    }
    const Name member(name);
    char* p = makeRoom(at, member.memberLength() + length);
    if (!p) {
        return nullptr;
    }
    p = member.write(p);
    copyBytes(p, value, length);
    return p + length;
}

inline char* addDigits(char* at, const char* name, const Digits& digits) {
    return addVerbatim(at, name, digits.scratch, digits.length());
}

} // namespace

extern "C" {

size_t jsonz_escapedSize(const char* text, size_t length) {
    return escapedSize(reinterpret_cast<const unsigned char*>(text), length);
}

char* jsonz_writeEscapedBytes(char* destination, const char* text, size_t length) {
    return writeEscapedOf(destination, reinterpret_cast<const unsigned char*>(text), length);
}

uint32_t jsonz_escapedLength(const char* text) {
    return clampToUint32(jsonz_escapedSize(text, strlen(text)));
}

char* jsonz_writeEscaped(char* destination, const char* text) {
    return Text(text).writeEscaped(destination);
}

uint32_t jsonz_memberNameLength(const char* name) {
    const uint64_t length = Name(name).memberLength();
    return length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
}

char* jsonz_writeMemberName(char* destination, const char* name) {
    return Name(name).write(destination);
}

char* jsonz_makeRoom(char* at, uint32_t n) {
    return at ? makeRoom(at, n) : nullptr;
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
    const Name member(name);
    const Text text(value);
    char* p = makeRoom(at, member.memberLength() + text.escaped + 2);
    if (!p) {
        return nullptr;
    }
    p = member.write(p);
    *p++ = '"';
    p = text.writeEscaped(p);
    *p++ = '"';
    return p;
}

char* jsonz_addInt(char* at, const char* name, int32_t value) {
    return addDigits(at, name, Digits(value < 0, value < 0 ? 0u - uint32_t(value) : uint32_t(value)));
}

char* jsonz_addUInt(char* at, const char* name, uint32_t value) {
    return addDigits(at, name, Digits(value));
}

char* jsonz_addUInt64(char* at, const char* name, uint64_t value) {
    return addDigits(at, name, Digits(value));
}

char* jsonz_addInt64(char* at, const char* name, int64_t value) {
    return addDigits(at, name, Digits(value < 0, value < 0 ? 0u - uint64_t(value) : uint64_t(value)));
}

char* jsonz_addLiteral(char* at, const char* name, const char* value) {
    const size_t length = strlen(value);
    // An empty literal would leave a name without a value.
    return length == 0 || length > INT32_MAX ? nullptr : addVerbatim(at, name, value, uint32_t(length));
}

char* jsonz_addObject(char* at, const char* name) {
    return addVerbatim(at, name, "{}", 2);
}

} // extern "C"
