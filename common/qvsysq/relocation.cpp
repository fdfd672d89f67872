// The relocation step of the table's build: each standard directory is offered once to the
// relocation library's get_relocated_dir.
#include <string.h>

#include <memory>

#include "qvapal/bridge.h"
#include "qvapal/protons/cppNewDelete/memoryAllocation.h"
#include "qvsysq/stdpath_defaults.h"
#include "qvsysq/stdpath_table.h"

namespace {

const int replySize = 255;

} // namespace

void StdPathTable::relocateAll(qverr_StatusRecord* status) {
    if (status->code < 0)
        return;
    // No check between the calls: after a failure each remaining call does nothing.
    for (const qvsysq::StdPathDefault& entry : qvsysq::stdPathDefaults)
        relocateOne(entry.name, status);
}

void StdPathTable::relocateOne(const char* name, qverr_StatusRecord* status) {
    qvapal_FixedStatus fixed;
    qverr_toFixedStatus(status, &fixed);
    // Freed however this call is left: the entry point may throw.
    const std::unique_ptr<unsigned char[]> buffer(qvapal_newArray(replySize, &fixed));
    qverr_fromFixedStatus(&fixed, status);
    if (status->code < 0 || buffer == nullptr || relocationEntry == nullptr)
        return;

    char* reply = reinterpret_cast<char*>(buffer.get());
    const int result = relocationEntry(name, reply, replySize);
    if (result > 0) {
        // The library may fill the whole buffer; the reply is what precedes the first NUL.
        reply[replySize - 1] = '\0';
        qvhtl::TextBuffer nameText(name, status);
        if (status->code >= 0) {
            StdPathEntry* match = find(nameText.data, nameText.length);
            if (match != nullptr)
                match->value.assign(reply, strlen(reply), status);
            else
                add(name, reply, status);
        }
    } else if (result < 0) {
        qverr_raise(status, qvapalerr_resourceNotFound);
    }
}
