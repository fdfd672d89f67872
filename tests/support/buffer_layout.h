// The layout of a JSON text buffer as the writer and every status record keep it.
#ifndef QVTEST_BUFFER_LAYOUT_H
#define QVTEST_BUFFER_LAYOUT_H

#include <stddef.h>
#include <string.h>

#include <string>

namespace qvtest {

// The writer's sentinel (JSONZ_SENTINEL), in the last byte of every buffer.
constexpr char bufferSentinel = 'J';

// What is wrong with the layout of a buffer of `size` bytes: text, NUL, zero bytes, the sentinel
// in the last byte. Empty when it holds.
inline std::string bufferLayoutProblem(const char* buffer, size_t size) {
    if (buffer == nullptr || size < 2) {
        return "no buffer of at least 2 bytes";
    }
    const size_t length = strnlen(buffer, size);
    if (length + 2 > size) {
        return "text of " + std::to_string(length) + " bytes leaves no room in " + std::to_string(size);
    }
    for (size_t i = length + 1; i + 1 < size; ++i) {
        if (buffer[i] != '\0') {
            return "byte " + std::to_string(i) + " is not zero";
        }
    }
    if (buffer[size - 1] != bufferSentinel) {
        return "last byte is not the sentinel";
    }
    return {};
}

} // namespace qvtest

#endif
