// JSON reader: parses NUL-terminated text in place, without allocating. Values are described by
// jsonz_Value records that point back into the text; failures are numbered codes with a position.
#ifndef JSONZ_READER_H
#define JSONZ_READER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t jsonz_Type;
enum {
    jsonz_typeNone = 0,
    jsonz_typeNull = 1,
    jsonz_typeBool = 2,
    jsonz_typeNumber = 3,
    jsonz_typeString = 4,
    jsonz_typeArray = 5,
    jsonz_typeObject = 6
};

// Parse error codes, stored in jsonz_Value.length when type is jsonz_typeNone.
enum {
    jsonz_errorValueExpected = 1,
    jsonz_errorDoubleQuoteExpected = 2,
    jsonz_errorCurlyBracketExpected = 3,
    jsonz_errorSquareBracketExpected = 4,
    jsonz_errorColonExpected = 5,
    jsonz_errorCommaExpected = 6,
    jsonz_errorInvalidStringSequence = 7,
    jsonz_errorTrailingComma = 8,
    // Objects and arrays nested deeper than JSONZ_MAX_DEPTH; reported at the bracket that exceeds it.
    jsonz_errorNestingTooDeep = 9
};

// Deepest nesting of objects and arrays the reader descends into (the outermost container is 1).
#define JSONZ_MAX_DEPTH 256

typedef struct jsonz_Value {
    jsonz_Type type;
    union {
        const char* text; // string: after the quote; number: first byte; container: its bracket;
                          // parse error: where the parse stopped (null for error 1)
        bool boolean;     // boolean values
    };
    size_t length; // string: raw bytes; number: bytes; parse error: the error code
    bool isFloat;  // number with a fraction or an exponent
} jsonz_Value;

typedef struct jsonz_Unescaper {
    uint32_t pending;   // decoded bytes not yet handed out, next one lowest
    size_t remaining;   // raw bytes not yet consumed
    const char* cursor; // next raw byte; null once the raw text was consumed completely
} jsonz_Unescaper;

// Skips white space, parses one value; returns the position after it or null (details in value).
const char* jsonz_parse(const char* at, jsonz_Value* value);
// At "{" or "[": parses the container and returns the position of its closing bracket, else null.
const char* jsonz_containerEnd(const char* at);
// Position of the value of the first top-level member whose decoded key equals name, or null.
const char* jsonz_findMember(const char* at, const char* name);

// Accessors for the result of jsonz_findMember; every failure gives the default and a null *end.
const char* jsonz_getString(const char* at, const char* defaultText, size_t* length, const char** end);
int32_t jsonz_getInt(const char* at, int32_t defaultValue, const char** end);        // "%i" rules
int32_t jsonz_getDecimalInt(const char* at, int32_t defaultValue, const char** end); // "%d" rules
bool jsonz_getBool(const char* at, bool defaultValue, const char** end);

// Decodes a raw string into out (room for rawLength + 1 bytes) and NUL-terminates it. Returns the
// position of the NUL when everything decoded, else null with the decoded prefix in out.
char* jsonz_unescape(const char* raw, size_t rawLength, char* out);

// One decoded byte; 0 at the end (cursor null) or on failure (cursor non-null).
unsigned char jsonz_unescaperNext(jsonz_Unescaper* decoder);

#ifdef __cplusplus
}
#endif

#endif
