// Growable text buffer and byte vector whose growth never throws: a failed allocation raises
// -52000 with memory-full error data in the caller's status record. Every operation does nothing
// when the record already holds an error.
#ifndef QVHTL_CONTAINERS_H
#define QVHTL_CONTAINERS_H

#include <stddef.h>
#include <stdint.h>

#include "qverr/status.h"

namespace qvhtl {

class TextBuffer {
public:
    char* data = nullptr; // capacity + 1 bytes, NUL-terminated text; null while nothing allocated
    size_t capacity = 0;  // characters that fit, without the NUL
    size_t length = 0;    // characters in use

    TextBuffer() = default;
    // Copies text; even "" gets storage (127 characters).
    TextBuffer(const char* text, qverr_StatusRecord* status);
    // Copies source's text into storage of its own; stays empty when status holds an error after.
    TextBuffer(const TextBuffer& source, qverr_StatusRecord* status);
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    // Replaces the text by count characters at text (which may lie inside this buffer).
    void assign(const char* text, size_t count, qverr_StatusRecord* status);
    // Grows to max(need, 127, capacity * 1.5); nothing when capacity >= need and capacity != 0.
    void reserve(size_t need, qverr_StatusRecord* status);
    void swap(TextBuffer& other) noexcept;

private:
    // Reserves count characters in this empty buffer and copies them with their NUL.
    void fill(const char* text, size_t count, qverr_StatusRecord* status);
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

    // Inserts count bytes read from source at position (0 <= position <= size). Growth takes
    // max(8, capacity * 1.5, size + count) bytes; on failure the vector is unchanged.
    template <typename Source>
    void insert(size_t position, size_t count, Source& source, qverr_StatusRecord* status);
    // Cuts to m bytes, or appends m - size bytes from source.
    template <typename Source> void resize(size_t m, Source& source, qverr_StatusRecord* status);

private:
    // Raises -52000 in status and, when taken, writes the memory-full error data.
    static void raiseMemoryFull(qverr_StatusRecord* status);
    size_t grownCapacity(size_t newSize) const;
    // Storage of n bytes, or null after reporting memory full.
    static unsigned char* allocate(size_t n, qverr_StatusRecord* status);
    void replaceStorage(unsigned char* storage, size_t newCapacity, size_t newSize);
    template <typename Source> static void fill(unsigned char* gap, size_t count, Source& source);
};

} // namespace qvhtl

#include "qvhtl/containers_impl.h"

#endif
