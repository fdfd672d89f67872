// The platform layer's fixed-size status record.
#include "qvapal/fixed_status.h"

#include <string.h>

namespace {

bool takesCode(intptr_t current, intptr_t code) {
    if (current == 0) {
        return code != 0;
    }
    if (current < 0) {
        return false;
    }
    return code < 0;
}

// Copies up to the NUL or the field's end, zero-fills the rest, and always ends in NUL.
void copyTruncated(char* field, size_t size, const char* text) {
    size_t i = 0;
    for (; i < size && text[i]; ++i) {
        field[i] = text[i];
    }
    memset(field + i, 0, size - i);
    field[size - 1] = '\0';
}

// A path too long for the field keeps both ends: the start says where, the end names the file.
void copyPath(char* field, size_t size, const char* path) {
    const size_t keep = size - 1;
    const size_t length = strlen(path);
    if (length <= keep) {
        copyTruncated(field, size, path);
        return;
    }
    const size_t half = (keep - 2) / 2;
    memcpy(field, path, half);
    memcpy(field + half, "..", 2);
    memcpy(field + half + 2, path + length - half, half);
    field[half + 2 + half] = '\0';
}

} // namespace

extern "C" {

bool qvapal_raise(qvapal_FixedStatus* status, intptr_t code, const char* component, const char* file,
                  uintptr_t line) {
    if (!takesCode(status->code, code)) {
        return false;
    }
    status->code = code;
    if (status->structSize < sizeof(qvapal_FixedStatus)) {
        return true;
    }
    copyTruncated(status->component, sizeof status->component, component);
    copyPath(status->file, sizeof status->file, file);
    status->line = line;
    status->cleared = 0;
    return true;
}

} // extern "C"
