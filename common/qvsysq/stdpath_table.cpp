/*
 * Keeps named directory texts in one growing array, in the order they were added, and finds them
 * by a linear search. An entry's name and value are references with lengths, pointing either into
 * the entry's own buffers or at lasting text supplied by the caller. Additions take the slot
 * behind the last entry, growing the array when it is full, and count it only once it is filled.
 * Replacing a value moves that entry to its own storage. Queries hand out a reference into the
 * table or copy the text out.
 */
#include "qvsysq/stdpath_table.h"

#include <stdint.h>
#include <string.h>

#include <new>

#include "qvhtl/err/Allocator.h"

namespace {

// The text of buffer; "" while it has no storage.
StdPathText textIn(const qvhtl::TextBuffer& buffer) {
    return {buffer.data != nullptr ? buffer.data : "", buffer.length};
}

} // namespace

StdPathTable::~StdPathTable() {
    delete[] entries_;
}

// Grows by half with a floor of 8: 0, 8, 12, 18; after a reserve of 19 the next step is 28.
size_t StdPathTable::nextCapacity() const {
    size_t newCapacity = capacity_ + capacity_ / 2;
    if (newCapacity < 8) {
        newCapacity = 8;
    }
    if (newCapacity < count_ + 1) {
        newCapacity = count_ + 1;
    }
    return newCapacity;
}

bool StdPathTable::grow(size_t newCapacity, qverr_StatusRecord* status) {
    // Leave room for the array cookie of new[] as well.
    if (newCapacity > (SIZE_MAX - 64) / sizeof(StdPathEntry)) {
        qverr_raiseMemoryFull(status);
        return false;
    }
    // The old array is untouched until this succeeds, so a failure loses no entry.
    StdPathEntry* grown = new (std::nothrow) StdPathEntry[newCapacity];
    if (grown == nullptr) {
        qverr_raiseMemoryFull(status);
        return false;
    }
    // The texts move with their storage, so the entries' references stay valid.
    for (size_t i = 0; i < count_; ++i) {
        grown[i].name = entries_[i].name;
        grown[i].value = entries_[i].value;
        grown[i].ownName.swap(entries_[i].ownName);
        grown[i].ownValue.swap(entries_[i].ownValue);
    }
    delete[] entries_;
    entries_ = grown;
    capacity_ = newCapacity;
    return true;
}

void StdPathTable::reserve(size_t count, qverr_StatusRecord* status) {
    if (status->code < 0 || count <= capacity_) {
        return;
    }
    grow(count, status);
}

// The slot is not yet counted; the caller fills it and then raises count_.
StdPathEntry* StdPathTable::freeEntry(qverr_StatusRecord* status) {
    if (count_ == capacity_ && !grow(nextCapacity(), status)) {
        return nullptr;
    }
    return &entries_[count_];
}

void StdPathTable::add(const char* name, const char* value, qverr_StatusRecord* status) {
    // Both copies are made before a slot is taken, so a failed copy leaves the table unchanged.
    qvhtl::TextBuffer nameText(name, status);
    qvhtl::TextBuffer valueText(value, status);
    if (status->code < 0) {
        return;
    }
    StdPathEntry* entry = freeEntry(status);
    if (entry == nullptr) {
        return;
    }
    entry->ownName.swap(nameText);
    entry->ownValue.swap(valueText);
    // Taken after the swaps, because the references must point into the entry's buffers, not the
    // locals.
    entry->name = textIn(entry->ownName);
    entry->value = textIn(entry->ownValue);
    ++count_;
}

// Stores the pointers themselves, so both texts must outlive the table.
void StdPathTable::addLasting(const char* name, const char* value, qverr_StatusRecord* status) {
    if (status->code < 0) {
        return;
    }
    StdPathEntry* entry = freeEntry(status);
    if (entry == nullptr) {
        return;
    }
    entry->name = {name, strlen(name)};
    entry->value = {value, strlen(value)};
    ++count_;
}

StdPathEntry* StdPathTable::findEntry(const char* name, size_t length) const {
    for (size_t i = 0; i < count_; ++i) {
        const StdPathText& entryName = entries_[i].name;
        // The first match wins; the test for length 0 keeps memcmp from being given a null
        // pointer.
        if (entryName.length == length && (length == 0 || memcmp(entryName.data, name, length) == 0)) {
            return &entries_[i];
        }
    }
    return nullptr;
}

const StdPathEntry* StdPathTable::find(const char* name, size_t length) const {
    return findEntry(name, length);
}

bool StdPathTable::replace(const qvhtl::TextBuffer& name, const char* value, size_t length,
                           qverr_StatusRecord* status) {
    if (status->code < 0) {
        // False means only that the name is absent; under a held error, true keeps the caller from
        // adding an entry.
        return true;
    }
    StdPathEntry* match = findEntry(name.data, name.length);
    if (match == nullptr) {
        return false;
    }
    // Copied into the entry's own storage; a failure leaves the entry referring to its old text.
    match->ownValue.assign(value, length, status);
    // The assign may have moved the storage, so the reference is taken again.
    if (status->code >= 0) {
        match->value = textIn(match->ownValue);
    }
    return true;
}

const StdPathText* StdPathTable::valueOf(const char* name, size_t length, qverr_StatusRecord* status) const {
    if (status->code < 0) {
        return nullptr;
    }
    const StdPathEntry* match = find(name, length);
    if (match == nullptr) {
        qverr_raise(status, qvapalerr_osFault);
        return nullptr;
    }
    // Points into the array, so it holds only until the table next grows.
    return &match->value;
}

void StdPathTable::lookup(const qvhtl::TextBuffer& name, qvhtl::TextBuffer& value,
                          qverr_StatusRecord* status) const {
    const StdPathText* match = valueOf(name.data, name.length, status);
    // On failure value keeps its old text.
    if (match != nullptr) {
        value.assign(match->data, match->length, status);
    }
}
