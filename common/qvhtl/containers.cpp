// Text buffer and the byte vector's storage handling.
#include "qvhtl/containers.h"

#include <new>
#include <string.h>

#include "qvhtl/err/Allocator.h"

namespace qvhtl {

namespace {

const size_t smallestTextCapacity = 127;
const size_t smallestByteCapacity = 8;

// capacity * 1.5, or 0 for an empty container or when that would overflow.
size_t grownByHalf(size_t capacity) {
    const size_t grown = capacity + capacity / 2;
    // A wrapped sum is smaller than capacity, so one comparison catches both overflow and no
    // growth: 127 gives 190, while 1 gives 1 + 0 = 1 and so 0.
    return grown > capacity ? grown : 0;
}

size_t largest(size_t a, size_t b, size_t c) {
    const size_t ab = a > b ? a : b;
    return ab > c ? ab : c;
}

} // namespace

TextBuffer::TextBuffer(const char* text, qverr_StatusRecord* status) {
    // Calls fill() and not assign(), which would leave an empty text without storage: 0 characters
    // do not exceed capacity 0, and data is null.
    fill(text, strlen(text), status);
}

TextBuffer::TextBuffer(const TextBuffer& source, qverr_StatusRecord* status) {
    TextBuffer fresh;
    fresh.fill(source.data, source.length, status);
    if (status->code < 0) {
        return;
    }
    swap(fresh);
}

TextBuffer::~TextBuffer() {
    delete[] data;
    data = nullptr;
    capacity = 0;
    length = 0;
}

void TextBuffer::assign(const char* text, size_t count, qverr_StatusRecord* status) {
    if (status->code < 0) {
        return;
    }
    if (count > capacity) {
        // Built aside and exchanged, so that a failure leaves the old text in place.
        TextBuffer fresh;
        fresh.fill(text, count, status);
        if (status->code < 0) {
            return;
        }
        // text may point into the old storage, which stays alive until fresh, now holding it, is
        // destroyed on return.
        swap(fresh);
        return;
    }
    // Reached only with count 0 on a buffer without storage, which already is empty.
    if (!data) {
        return;
    }
    if (count) {
        memmove(data, text, count);
    }
    data[count] = '\0';
    length = count;
}

void TextBuffer::fill(const char* text, size_t count, qverr_StatusRecord* status) {
    reserve(count, status);
    if (status->code < 0) {
        return;
    }
    if (count) {
        memcpy(data, text, count);
    }
    data[count] = '\0';
    length = count;
}

void TextBuffer::reserve(size_t need, qverr_StatusRecord* status) {
    // The second condition makes a need of 0 still allocate in an empty buffer, so fill() can
    // write its NUL.
    if (capacity >= need && capacity != 0) {
        return;
    }
    // Growing from 127 for a need of 128 gives 190, the largest of 128, 127 and 190. A need of 300
    // gives exactly 300.
    const size_t newCapacity = largest(need, smallestTextCapacity, grownByHalf(capacity));
    if (newCapacity == SIZE_MAX) {
        // Its NUL would not fit the word.
        qverr_raiseMemoryFull(status);
        return;
    }
    if (status->code < 0) {
        return;
    }
    char* storage = new (std::nothrow) char[newCapacity + 1];
    if (!storage) {
        qverr_raiseMemoryFull(status);
        return;
    }
    if (length) {
        memcpy(storage, data, length);
    }
    storage[length] = '\0';
    delete[] data;
    data = storage;
    capacity = newCapacity;
}

void TextBuffer::swap(TextBuffer& other) noexcept {
    char* const otherData = other.data;
    const size_t otherCapacity = other.capacity;
    const size_t otherLength = other.length;
    other.data = data;
    other.capacity = capacity;
    other.length = length;
    data = otherData;
    capacity = otherCapacity;
    length = otherLength;
}

ByteVector::~ByteVector() {
    size = 0;
    delete[] data;
    data = nullptr;
    capacity = 0;
}

void ByteVector::raiseMemoryFull(qverr_StatusRecord* status) {
    qverr_raiseMemoryFull(status);
}

size_t ByteVector::grownCapacity(size_t newSize) const {
    // A first insert of 3 bytes gets 8. Growing from 8 to hold 9 gets 12.
    return largest(smallestByteCapacity, grownByHalf(capacity), newSize);
}

unsigned char* ByteVector::allocate(size_t n, qverr_StatusRecord* status) {
    unsigned char* storage = new (std::nothrow) unsigned char[n];
    if (!storage) {
        raiseMemoryFull(status);
    }
    return storage;
}

// Takes ownership of storage, which must come from new[] because the destructor uses delete[]. The
// old bytes are freed first, so the caller must already have copied those it wants to keep.
void ByteVector::replaceStorage(unsigned char* storage, size_t newCapacity, size_t newSize) {
    delete[] data;
    data = storage;
    capacity = newCapacity;
    size = newSize;
}

} // namespace qvhtl
