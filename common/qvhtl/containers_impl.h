// Template members of qvhtl::ByteVector; included by containers.h only.
#ifndef QVHTL_CONTAINERS_IMPL_H
#define QVHTL_CONTAINERS_IMPL_H

#include <string.h>

namespace qvhtl {

template <typename Source> void ByteVector::fill(unsigned char* gap, size_t count, Source& source) {
    for (size_t i = 0; i < count; ++i) {
        gap[i] = source.next();
    }
}

template <typename Source>
void ByteVector::insert(size_t position, size_t count, Source& source, qverr_StatusRecord* status) {
    if (status->code < 0) {
        return;
    }
    // Compared by subtraction because size + count could wrap: at size 3, a count of SIZE_MAX - 1
    // is refused here.
    if (count > SIZE_MAX - size) {
        raiseMemoryFull(status);
        return;
    }
    const size_t newSize = size + count;
    // position must not exceed size, or this unsigned difference wraps.
    const size_t tail = size - position;
    if (newSize <= capacity) {
        if (tail) {
            // The ranges overlap when tail exceeds count: inserting 2 bytes at position 3 of 8
            // moves five bytes from 3 to 5, hence memmove.
            memmove(data + position + count, data + position, tail);
        }
        fill(data + position, count, source);
        size = newSize;
        return;
    }
    const size_t newCapacity = grownCapacity(newSize);
    unsigned char* storage = allocate(newCapacity, status);
    // Nothing of the vector has changed yet, so a failed allocation leaves its bytes and figures
    // as they were.
    if (!storage) {
        return;
    }
    // The source is read while the old storage still exists: it may point into it.
    if (position) {
        memcpy(storage, data, position);
    }
    fill(storage + position, count, source);
    if (tail) {
        memcpy(storage + position + count, data + position, tail);
    }
    replaceStorage(storage, newCapacity, newSize);
}

template <typename Source> void ByteVector::resize(size_t m, Source& source, qverr_StatusRecord* status) {
    if (status->code < 0) {
        return;
    }
    if (m < size) {
        size = m;
        return;
    }
    // An unchanged size arrives here with a count of 0, which reads nothing from source.
    insert(size, m - size, source, status);
}

} // namespace qvhtl

#endif
