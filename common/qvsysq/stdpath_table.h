// StdPathTable: a container of standard directories (bindir, sysconfdir, runstatedir, ...), each
// a name and a path, in insertion order. It knows nothing of defaults or relocation: the build
// (qvsysq/stdpath_build.h) fills it, and the process-wide table is handed out read-only.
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
    StdPathTable() = default;
    ~StdPathTable();
    StdPathTable(const StdPathTable&) = delete;
    StdPathTable& operator=(const StdPathTable&) = delete;

    // The value of the first entry named exactly length bytes at name. Unknown name: -52008 without
    // error data, and null. Null, and nothing raised, when status holds an error.
    const qvhtl::TextBuffer* valueOf(const char* name, size_t length, qverr_StatusRecord* status) const;

    // Copies the value of the first entry named exactly `name` into `value`. Unknown name: -52008
    // without error data, `value` unchanged. Nothing happens when status holds an error.
    void lookup(const qvhtl::TextBuffer& name, qvhtl::TextBuffer& value, qverr_StatusRecord* status) const;

    // Appends an entry (no check for an existing name). Memory full: -52000, entries unchanged.
    // Nothing happens when status holds an error.
    void add(const char* name, const char* value, qverr_StatusRecord* status);

    // Replaces the value of the first entry named exactly `name` by length bytes at value. False
    // when there is no such entry. Memory full: -52000, the entry keeps its value. Nothing happens
    // (true) when status holds an error.
    bool replace(const qvhtl::TextBuffer& name, const char* value, size_t length, qverr_StatusRecord* status);

    // Makes room for count entries in all, so that adding up to that many allocates no array.
    // Memory full: -52000, entries unchanged. Nothing when status holds an error.
    void reserve(size_t count, qverr_StatusRecord* status);

    // The first entry named exactly length bytes at name, or null.
    const StdPathEntry* find(const char* name, size_t length) const;

    size_t count() const { return count_; }
    size_t capacity() const { return capacity_; }
    const StdPathEntry& entry(size_t index) const { return entries_[index]; }

private:
    StdPathEntry* findEntry(const char* name, size_t length) const;
    // The larger of 8 and capacity * 1.5, at least count + 1.
    size_t nextCapacity() const;
    bool grow(size_t newCapacity, qverr_StatusRecord* status);

    size_t capacity_ = 0;
    size_t count_ = 0;
    StdPathEntry* entries_ = nullptr;
};

#endif
