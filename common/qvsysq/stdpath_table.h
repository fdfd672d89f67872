// StdPathTable: a container of standard directories (bindir, sysconfdir, runstatedir, ...), each
// a name and a path, in insertion order. It knows nothing of defaults or relocation: the build
// (qvsysq/stdpath_build.h) fills it, and the process-wide table is handed out read-only.
#ifndef QVSYSQ_STDPATH_TABLE_H
#define QVSYSQ_STDPATH_TABLE_H

#include <stddef.h>

#include "qverr/status.h"
#include "qvhtl/containers.h"

// A text held by the table: data is NUL-terminated after length bytes, never null.
struct StdPathText {
    const char* data = "";
    size_t length = 0;
};

// One directory: its name (compared byte for byte) and its path. Each refers either to text that
// outlives the table (the built-in defaults, kept without a copy) or to the entry's own copy.
struct StdPathEntry {
    StdPathText name;
    StdPathText value;
    qvhtl::TextBuffer ownName;
    qvhtl::TextBuffer ownValue;
};

class StdPathTable {
public:
    StdPathTable() = default;
    ~StdPathTable();
    StdPathTable(const StdPathTable&) = delete;
    StdPathTable& operator=(const StdPathTable&) = delete;

    // The value of the first entry named exactly length bytes at name. Unknown name: -52008 without
    // error data, and null. Null, and nothing raised, when status holds an error.
    const StdPathText* valueOf(const char* name, size_t length, qverr_StatusRecord* status) const;

    // Copies the value of the first entry named exactly `name` into `value`. Unknown name: -52008
    // without error data, `value` unchanged. Nothing happens when status holds an error.
    void lookup(const qvhtl::TextBuffer& name, qvhtl::TextBuffer& value, qverr_StatusRecord* status) const;

    // Appends an entry with copies of name and value (no check for an existing name). Memory
    // full: -52000, entries unchanged. Nothing happens when status holds an error.
    void add(const char* name, const char* value, qverr_StatusRecord* status);

    // Appends an entry that refers to name and value themselves, which must outlive the table
    // (text of the program, such as the built-in defaults). Otherwise as add; only the entry
    // array can fail.
    void addLasting(const char* name, const char* value, qverr_StatusRecord* status);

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
    // The next free entry, after growing the array when it is full; null after memory full.
    StdPathEntry* freeEntry(qverr_StatusRecord* status);
    // The larger of 8 and capacity * 1.5, at least count + 1.
    size_t nextCapacity() const;
    bool grow(size_t newCapacity, qverr_StatusRecord* status);

    size_t capacity_ = 0;
    size_t count_ = 0;
    StdPathEntry* entries_ = nullptr;
};

#endif
