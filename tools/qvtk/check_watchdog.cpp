/*
 * Turns the records of a check process into deadlines. Calls and spans that begin are stacked with
 * a deadline of their own, and each returned record takes the newest one off. While anything is
 * pending the earliest deadline counts; otherwise the idle allowance runs from the last record.
 */
#include "check_watchdog.h"

#include <stdio.h>
#include <time.h>

#include "check_process.h"

namespace qvtk {

namespace {

std::string seconds(long ms) {
    char text[32];
    snprintf(text, sizeof text, "%g s", double(ms) / 1000);
    return text;
}

} // namespace

int64_t nowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

Watchdog::Watchdog() : lastRecord_(nowMs()) {}

void Watchdog::note(const Record& record) {
    lastRecord_ = nowMs();
    if (record.kind == recordCall || record.kind == recordSpan) {
        // The record's value is the allowance in milliseconds, counted from the record's arrival
        // here.
        pending_.push_back({record.kind, record.text, record.value, lastRecord_ + record.value});
    } else if (record.kind == recordReturned && !pending_.empty()) {
        if (pending_.back().kind == recordCall) {
            lastReturned_ = pending_.back().name;
        }
        pending_.pop_back();
    }
}

int64_t Watchdog::deadline() const {
    if (pending_.empty()) {
        return lastRecord_ + idleAllowanceMs;
    }
    // An enclosing span can expire before the call begun inside it, so every entry is compared.
    int64_t earliest = pending_.front().deadline;
    for (const Pending& pending : pending_) {
        earliest = pending.deadline < earliest ? pending.deadline : earliest;
    }
    return earliest;
}

std::string Watchdog::expired() const {
    if (pending_.empty()) {
        return "the check process made no progress within " + seconds(idleAllowanceMs) +
               (lastReturned_.empty() ? "" : " after " + lastReturned_ + " returned");
    }
    const Pending* first = &pending_.front();
    for (const Pending& pending : pending_) {
        // On equal deadlines the entry that began first is named.
        first = pending.deadline < first->deadline ? &pending : first;
    }
    return first->name + (first->kind == recordCall ? " did not return within " : " did not end within ") +
           seconds(first->allowance);
}

} // namespace qvtk
