// Carries a status record's code and origin into a fixed-size record and a failure back.
#include "qvapal/bridge.h"

#include <string.h>

#include "jsonz/reader.h"
#include "jsonz/writer.h"
#include "qverr/error_data.h"

namespace {

// The bridge writes at most three short members; one reservation covers them.
const uint32_t bridgeReservation = 256;

// Decodes the last `keep` raw characters of the string member `name` into out (keep + 1 bytes);
// a missing member gives "".
void readMemberTail(const char* document, const char* name, size_t keep, char* out) {
    size_t length = 0;
    const char* raw = jsonz_getString(jsonz_findMember(document, name), "", &length, nullptr);
    if (length > keep) {
        raw += length - keep;
        length = keep;
    }
    jsonz_unescape(raw, length, out);
}

bool isFullSize(const qvapal_FixedStatus* fixed) {
    return fixed->structSize >= sizeof(qvapal_FixedStatus);
}

} // namespace

extern "C" {

void qverr_toFixedStatus(const qverr_StatusRecord* status, qvapal_FixedStatus* fixed) {
    fixed->structSize = sizeof(qvapal_FixedStatus);
    fixed->code = 0;
    memset(fixed->component, 0, sizeof fixed->component);
    memset(fixed->file, 0, sizeof fixed->file);
    fixed->line = 0;
    fixed->cleared = 0;
    if (status->code == 0) {
        return;
    }
    char component[sizeof fixed->component] = "";
    char file[sizeof fixed->file] = "";
    uintptr_t line = 0;
    if (const char* document = status->jsonBuffer) {
        readMemberTail(document, "component", sizeof component - 1, component);
        readMemberTail(document, "file", sizeof file - 1, file);
        line = uintptr_t(jsonz_getInt(jsonz_findMember(document, "line"), 0, nullptr));
    }
    qvapal_raise(fixed, status->code, component, file, line);
}

void qverr_fromFixedStatus(const qvapal_FixedStatus* fixed, qverr_StatusRecord* status) {
    if (fixed->code == 0 || !qverr_raise(status, int32_t(fixed->code)) || !isFullSize(fixed)) {
        return;
    }
    if (fixed->file[0]) {
        char* at = qverr_beginErrorData(status, bridgeReservation);
        at = jsonz_addString(at, "file", fixed->file);
        jsonz_addUInt(at, "line", uint32_t(fixed->line));
    }
    if (fixed->component[0]) {
        jsonz_addString(qverr_beginErrorData(status, bridgeReservation), "component", fixed->component);
    }
}

} // extern "C"
