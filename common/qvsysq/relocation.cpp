#include "qvsysq/relocation.h"

#include <dlfcn.h>
#include <string.h>

#include <memory>

#include "qvapal/bridge.h"
#include "qvapal/protons/cppNewDelete/memoryAllocation.h"
#include "qvdynlib/dynload.h"
#include "qvsysq/quiet_status.h"
#include "qvsysq/stdpath_defaults.h"

namespace {

const char relocationLibrary[] = "libqvrelocations.so.0";
const char relocationSymbol[] = "get_relocated_dir";
const int replySize = 255;

// Closes the relocation library however relocation is left: its entry point may throw.
struct LibraryCloser {
    void* library;
    ~LibraryCloser() {
        if (library != nullptr) {
            qvdynlib_unload(library);
        }
    }
};

} // namespace

void qvsysq::relocateFromLibrary(StdPathTable& table, qverr_StatusRecord* status) {
    // Only the code of loading counts: a missing library or entry point is dropped with this
    // record, which is why it keeps no error data.
    QuietStatus loading;
    const LibraryCloser closer{qvdynlib_load(relocationLibrary, RTLD_NOW | RTLD_GLOBAL, &loading)};
    const auto entry =
        reinterpret_cast<RelocationEntry>(qvdynlib_findSymbol(closer.library, relocationSymbol, &loading));
    if (loading.code >= 0) {
        relocateAll(table, entry, status);
    }
}

void qvsysq::relocateAll(StdPathTable& table, RelocationEntry entry, qverr_StatusRecord* status) {
    if (status->code < 0) {
        return;
    }
    // No check between the calls: after a failure each remaining call does nothing.
    for (const StdPathDefault& directory : stdPathDefaults) {
        relocateOne(table, entry, directory.name, status);
    }
}

void qvsysq::relocateOne(StdPathTable& table, RelocationEntry entry, const char* name,
                         qverr_StatusRecord* status) {
    qvapal_FixedStatus fixed;
    qverr_toFixedStatus(status, &fixed);
    // Freed however this call is left: the entry point may throw.
    const std::unique_ptr<unsigned char[]> buffer(qvapal_newArray(replySize, &fixed));
    qverr_fromFixedStatus(&fixed, status);
    if (status->code < 0 || buffer == nullptr || entry == nullptr) {
        return;
    }

    char* reply = reinterpret_cast<char*>(buffer.get());
    const int result = entry(name, reply, replySize);
    if (result > 0) {
        // The library may fill the whole buffer; the reply is what precedes the first NUL.
        reply[replySize - 1] = '\0';
        const qvhtl::TextBuffer nameText(name, status);
        if (!table.replace(nameText, reply, strlen(reply), status)) {
            table.add(name, reply, status);
        }
    } else if (result < 0) {
        qverr_raise(status, qvapalerr_resourceNotFound);
    }
}
