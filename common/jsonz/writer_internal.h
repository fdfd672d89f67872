// Building blocks of the JSON writer, shared by its operations and its tests only.
#ifndef JSONZ_WRITER_INTERNAL_H
#define JSONZ_WRITER_INTERNAL_H

#include "jsonz/writer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Escaped length of name plus two quotes and the colon; 0 for a null name. Saturates at UINT32_MAX,
// a length no buffer can hold.
uint32_t jsonz_memberNameLength(const char* name);

// Writes "name": (escaped) and returns the position after the colon; writes nothing for a null name.
char* jsonz_writeMemberName(char* destination, const char* name);

// Opens a gap of n bytes for a member at insertion point at, places the separating comma and returns
// where the member goes; null (nothing written) when the text would outgrow the buffer.
char* jsonz_makeRoom(char* at, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
