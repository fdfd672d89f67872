// StdPathTable: the process-wide table of the nineteen standard directories (bindir, sysconfdir,
// runstatedir, ...). Built once per process from built-in defaults, then optionally relocated by
// libqvrelocations.so.0; read-only afterwards.
#ifndef QVSYSQ_STDPATH_TABLE_H
#define QVSYSQ_STDPATH_TABLE_H

#include <stddef.h>

#include "qverr/status.h"
#include "qvhtl/containers.h"

// One directory: its name (compared byte for byte) and its path.
struct StdPathEntry {
    qvhtl::TextBuffer name;
    qvhtl::TextBuffer value;
};

class StdPathTable {
public:
    // get_relocated_dir of the relocation library: > 0 relocated (path in buffer), 0 keep, < 0 failure.
    using RelocationEntry = int (*)(const char* name, char* buffer, int size);

    // Set by the build while the relocation library is open; null without library or entry point.
    RelocationEntry relocationEntry = nullptr;

    // An empty table. The process-wide one comes from instance().
    StdPathTable() = default;
    ~StdPathTable();
    StdPathTable(const StdPathTable&) = delete;
    StdPathTable& operator=(const StdPathTable&) = delete;

    // The process-wide table, built on the first call (thread-safe, once per process). Every call
    // merges the build's outcome into status (qverr_copy): an error of the build is reported to
    // every caller whose status does not already hold an error.
    static StdPathTable& instance(qverr_StatusRecord* status);

    // Copies the value of the first entry named exactly `name` into `value`. Unknown name: -52008
    // without error data, `value` unchanged. Nothing happens when status holds an error.
    void lookup(const qvhtl::TextBuffer& name, qvhtl::TextBuffer& value, qverr_StatusRecord* status) const;

    // Appends an entry (no check for an existing name). Memory full: -52000, entries unchanged.
    void add(const char* name, const char* value, qverr_StatusRecord* status);

    // Appends the nineteen defaults for this processor, in table order.
    void addDefaults(qverr_StatusRecord* status);

    // Offers each of the nineteen names once, in table order, to relocationEntry; stops offering
    // after the first failure, which leaves -52006 (no error data) in status.
    void relocateAll(qverr_StatusRecord* status);

    // Asks relocationEntry about one name and applies the reply: replaces the entry's value in
    // place, or adds the entry when there is none.
    void relocateOne(const char* name, qverr_StatusRecord* status);

    size_t count() const { return count_; }
    size_t capacity() const { return capacity_; }
    const StdPathEntry& entry(size_t index) const { return entries_[index]; }

private:
    struct BuildTag {};
    StdPathTable(BuildTag, qverr_StatusRecord* status);

    // Defaults, then the relocation library if it is installed. Only instance() runs it.
    void build(qverr_StatusRecord* status);
    StdPathEntry* find(const char* name, size_t length) const;
    bool grow(qverr_StatusRecord* status);

    size_t capacity_ = 0;
    size_t count_ = 0;
    StdPathEntry* entries_ = nullptr;
};

#endif
