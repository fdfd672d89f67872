#include "qvsysq/stdpath_table.h"

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "qvdynlib/dynload.h"
#include "qverr/scoped_status.h"
#include "qvhtl/err/Allocator.h"
#include "qvsysq/stdpath_defaults.h"

namespace {

const char relocationLibrary[] = "libqvrelocations.so.0";
const char relocationSymbol[] = "get_relocated_dir";

// The outcome of the one build of the process, kept for every later caller. Created before the
// table, so it is destroyed after it.
qverr_StatusRecord& buildStatus() {
    static qverr::LocalStatus status;
    return status;
}

// Closes the relocation library however the build is left: its entry point may throw.
struct LibraryCloser {
    void* library;
    ~LibraryCloser() {
        if (library != nullptr)
            qvdynlib_unload(library);
    }
};

} // namespace

// Delegates so that the table counts as constructed before the build: a build left by an
// exception then destroys the entries it added, and the next instance() builds afresh.
StdPathTable::StdPathTable(BuildTag, qverr_StatusRecord* status) : StdPathTable() {
    build(status);
}

StdPathTable::~StdPathTable() {
    delete[] entries_;
}

StdPathTable& StdPathTable::instance(qverr_StatusRecord* status) {
    qverr_StatusRecord& built = buildStatus();
    // Function-local static: built once, concurrent first callers wait; a build that throws is
    // retried by the next call.
    static StdPathTable table(BuildTag{}, &built);
    qverr_copy(status, &built, nullptr);
    return table;
}

void StdPathTable::build(qverr_StatusRecord* status) {
    delete[] entries_;
    entries_ = nullptr;
    capacity_ = 0;
    count_ = 0;
    addDefaults(status);

    // A missing library or entry point is no failure: its record is dropped and the defaults stand.
    qverr::LocalStatus loading;
    const LibraryCloser closer{qvdynlib_load(relocationLibrary, RTLD_NOW | RTLD_GLOBAL, &loading)};
    relocationEntry =
        reinterpret_cast<RelocationEntry>(qvdynlib_findSymbol(closer.library, relocationSymbol, &loading));
    if (loading.code >= 0)
        relocateAll(status);
    // The entry point goes away with the library.
    relocationEntry = nullptr;
}

void StdPathTable::addDefaults(qverr_StatusRecord* status) {
    if (status->code < 0)
        return;
    for (const qvsysq::StdPathDefault& entry : qvsysq::stdPathDefaults)
        add(entry.name, entry.value, status);
}

bool StdPathTable::grow(qverr_StatusRecord* status) {
    size_t newCapacity = capacity_ + capacity_ / 2;
    if (newCapacity < 8)
        newCapacity = 8;
    if (newCapacity < count_ + 1)
        newCapacity = count_ + 1;
    // Leave room for the array cookie of new[] as well.
    if (newCapacity > (SIZE_MAX - 64) / sizeof(StdPathEntry)) {
        qverr_raiseMemoryFull(status);
        return false;
    }
    StdPathEntry* grown = new (std::nothrow) StdPathEntry[newCapacity];
    if (grown == nullptr) {
        qverr_raiseMemoryFull(status);
        return false;
    }
    for (size_t i = 0; i < count_; ++i) {
        grown[i].name.swap(entries_[i].name);
        grown[i].value.swap(entries_[i].value);
    }
    delete[] entries_;
    entries_ = grown;
    capacity_ = newCapacity;
    return true;
}

void StdPathTable::add(const char* name, const char* value, qverr_StatusRecord* status) {
    qvhtl::TextBuffer nameText(name, status);
    qvhtl::TextBuffer valueText(value, status);
    if (status->code < 0)
        return;
    if (count_ == capacity_ && !grow(status))
        return;
    entries_[count_].name.swap(nameText);
    entries_[count_].value.swap(valueText);
    ++count_;
}

StdPathEntry* StdPathTable::find(const char* name, size_t length) const {
    for (size_t i = 0; i < count_; ++i) {
        const qvhtl::TextBuffer& entryName = entries_[i].name;
        if (entryName.length == length && (length == 0 || memcmp(entryName.data, name, length) == 0))
            return &entries_[i];
    }
    return nullptr;
}

void StdPathTable::lookup(const qvhtl::TextBuffer& name, qvhtl::TextBuffer& value,
                          qverr_StatusRecord* status) const {
    if (status->code < 0)
        return;
    const StdPathEntry* match = find(name.data, name.length);
    if (match == nullptr) {
        qverr_raise(status, qvapalerr_osFault);
        return;
    }
    value.assign(match->value.data != nullptr ? match->value.data : "", match->value.length, status);
}
