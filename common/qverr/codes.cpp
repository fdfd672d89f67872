// Lookup in the one table of status codes.
#include "qverr/codes.h"

#include <stddef.h>

namespace {

// Expands the shared code table into an array of rows that both exported lookups search from the
// front, handing back the matching row's string literal or null.
struct CodeName {
    int32_t code;
    const char* name;
    bool isErrorConstant;
};

#define QVERR_CODE_ROW(enumerator, code, named) {(code), #enumerator, (named) != 0},
const CodeName codeNames[] = {QVERR_CODE_TABLE(QVERR_CODE_ROW)};
#undef QVERR_CODE_ROW

const CodeName* find(int32_t code) {
    for (const CodeName& entry : codeNames) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

const char* qverr_codeName(int32_t code) {
    // Success has no row in the table, so without this case 0 would give null like an unknown
    // code.
    if (code == 0) {
        return "success";
    }
    const CodeName* entry = find(code);
    return entry ? entry->name : nullptr;
}

const char* qverr_errorConstant(int32_t code) {
    const CodeName* entry = find(code);
    return entry && entry->isErrorConstant ? entry->name : nullptr;
}

} // extern "C"
