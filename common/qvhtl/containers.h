// Growable text buffer and byte vector whose growth never throws: a failed allocation raises
// -52000 with memory-full error data in the caller's status record.
#ifndef QVHTL_CONTAINERS_H
#define QVHTL_CONTAINERS_H

#include <stddef.h>
#include <stdint.h>

#include "qverr/status.h"

namespace qvhtl {

class TextBuffer {
public:
    char* data = nullptr;  // capacity + 1 bytes, NUL-terminated text; null while nothing allocated
    size_t capacity = 0;   // characters that fit, without the NUL
    size_t length = 0;     // characters in use

    TextBuffer() = default;
    TextBuffer(const char* text, qverr_StatusRecord* status);
    TextBuffer(const TextBuffer& source, qverr_StatusRecord* status);
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    void assign(const char* text, size_t count, qverr_StatusRecord* status);
    // Grows to max(need, 127, capacity * 1.5); nothing when capacity >= need and capacity != 0.
    void reserve(size_t need, qverr_StatusRecord* status);
    void swap(TextBuffer& other) noexcept;
};

// Byte sources for ByteVector::insert: read one byte after the other.
struct RepeatedByte {
    unsigned char value;
    unsigned char next() { return value; }
};
struct ByteRange {
    const unsigned char* cursor;
    unsigned char next() { return *cursor++; }
};

class ByteVector {
public:
    size_t capacity = 0;
    size_t size = 0;
    unsigned char* data = nullptr;

    ByteVector() = default;
    ~ByteVector();
    ByteVector(const ByteVector&) = delete;
    ByteVector& operator=(const ByteVector&) = delete;

    // Inserts count bytes read from source at position (0 <= position <= size).
    template <typename Source>
    void insert(size_t position, size_t count, Source& source, qverr_StatusRecord* status);
    // Cuts to m bytes, or appends m - size bytes from source.
    template <typename Source>
    void resize(size_t m, Source& source, qverr_StatusRecord* status);

private:
    // Storage for newSize bytes with the gap at position; false after reporting memory full.
    bool grow(size_t position, size_t count, size_t newSize, qverr_StatusRecord* status);
};

} // namespace qvhtl

#include "qvhtl/containers_impl.h"

#endif
