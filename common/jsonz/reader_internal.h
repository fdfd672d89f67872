// Parsers and helpers of the JSON reader, shared by its operations and its tests only.
//
// Each parser starts at a value's first byte (no white space skipped), fills the record (which may
// be null) and returns the position after what it consumed, or null. `depth` is the number of
// objects and arrays already open around the position; a container that would make it exceed
// JSONZ_MAX_DEPTH fails with jsonz_errorNestingTooDeep at its bracket.
#ifndef JSONZ_READER_INTERNAL_H
#define JSONZ_READER_INTERNAL_H

#include "jsonz/reader.h"

#ifdef __cplusplus
extern "C" {
#endif

// Any value; a byte no value begins with gives jsonz_errorDoubleQuoteExpected there.
const char* jsonz_parseValue(const char* at, jsonz_Value* value, uint32_t depth);

const char* jsonz_parseString(const char* at, jsonz_Value* value);
// Never records an error; "-" alone is a number, "1e" is none.
const char* jsonz_parseNumber(const char* at, jsonz_Value* value);
const char* jsonz_parseObject(const char* at, jsonz_Value* value, uint32_t depth);
const char* jsonz_parseArray(const char* at, jsonz_Value* value, uint32_t depth);
// Boolean and null: the literal only, the byte after it is not looked at. No error recorded.
const char* jsonz_parseBool(const char* at, jsonz_Value* value);
const char* jsonz_parseNull(const char* at, jsonz_Value* value);

// A key string, ":" and the white space around it; returns the member value's position. On success
// the record describes the key.
const char* jsonz_parseKey(const char* at, jsonz_Value* value);
// A member value inside an object at `depth`, then its separator: returns the next key or the "}".
const char* jsonz_parseMemberValue(const char* at, jsonz_Value* value, uint32_t depth);
// The same for an element of an array: returns the next element or the "]".
const char* jsonz_parseElement(const char* at, jsonz_Value* value, uint32_t depth);

// Whether the raw key decodes to name. Decoding stops at a decoded NUL or a decoding failure.
bool jsonz_keyEquals(const char* name, const char* rawKey, size_t rawLength);

// Converts a number record to a signed 32-bit integer: integer text by the "%i" rules (or "%d" when
// decimal), fractions and exponents locale-independently, truncated toward zero. False when nothing
// can be read or the result lies outside the int32_t range.
bool jsonz_numberToInt(const jsonz_Value* number, bool decimal, int32_t* result);

#ifdef __cplusplus
}
#endif

#endif
