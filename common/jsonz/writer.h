// JSON writer: inserts members into JSON text in place, inside a caller-owned buffer whose end is
// marked by the sentinel "J" in its last byte. Nothing is allocated; a member that does not fit
// is refused (null) and the buffer stays byte-identical.
#ifndef JSONZ_WRITER_H
#define JSONZ_WRITER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JSONZ_SENTINEL 'J'

// Places text (or keeps the NUL-terminated text already there, for null) into a buffer of size
// bytes: text, NUL, zero bytes, "J". Returns the position of the text's last byte, or null when
// text + NUL + sentinel do not fit (buffer untouched).
char* jsonz_initBuffer(char* buffer, uint32_t size, const char* text);

// Insert one member at an insertion point (null name: an array element). Each returns the position
// just after what it wrote, or null when there is no room or `at` is null.
char* jsonz_addString(char* at, const char* name, const char* value);
char* jsonz_addInt(char* at, const char* name, int32_t value);
char* jsonz_addUInt(char* at, const char* name, uint32_t value);
char* jsonz_addUInt64(char* at, const char* name, uint64_t value);
char* jsonz_addInt64(char* at, const char* name, int64_t value);
// Writes value as it stands, unescaped: true, false, null, "[]" (an array whose insertion point is
// one byte before the result) or any JSON text the caller has validated.
char* jsonz_addLiteral(char* at, const char* name, const char* value);
// Adds "{}"; the new object's own insertion point is one byte before the result.
char* jsonz_addObject(char* at, const char* name);

// Escaping as the writer does it (used by other JSON producers of the kit), of NUL-terminated
// text: its escaped length (saturating at UINT32_MAX), and the writer of the escaped bytes, which
// returns the position after them.
uint32_t jsonz_escapedLength(const char* text);
char* jsonz_writeEscaped(char* destination, const char* text);
// The same for the length bytes at text, a NUL among them included (written as \u0000): the
// escaped size saturates at SIZE_MAX.
size_t jsonz_escapedSize(const char* text, size_t length);
char* jsonz_writeEscapedBytes(char* destination, const char* text, size_t length);

#ifdef __cplusplus
}
#endif

#endif
