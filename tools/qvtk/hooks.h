// Recording hooks, installed through a keeper's _set*Func setters: every clock-writing call the
// keeper makes is recorded (name and arguments) and answered as a success without reaching the
// kernel; calls that only read (clock_gettime, adjtimex and clock_adjtime with modes 0, open, the
// PTP capability and offset queries) are passed on to the C library.
#ifndef QVTK_HOOKS_H
#define QVTK_HOOKS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "keeper.h"

namespace qvtk {

struct RecordedCall {
    std::string name;                                       // "adjtimex", "clock_settime", ...
    std::vector<std::pair<std::string, int64_t>> arguments; // in the call's order
};

// Calls recorded since the last clearRecordedCalls.
const std::vector<RecordedCall>& recordedCalls();
void clearRecordedCalls();

// "adjtimex(modes=0x4002, tick=10002, freq=3276800)"
std::string describe(const RecordedCall& call);

// Throws Failure (exit 3), before any keeper call, unless the keeper exports the setters through
// which every clock-writing call can be recorded: _setClockSettimeFunc, and _setAdjtimexFunc or
// _setClockAdjtimeFunc. what names the command that promised to write nothing.
void requireRecordingHooks(const Exports& exports, const std::string& what);

// Installs the recording hook through every setter the keeper exports; returns how many.
int installRecordingHooks(const Exports& exports);

// Puts the C library's own functions back through every setter the keeper exports.
void restoreCLibraryCalls(const Exports& exports);

// A clock_gettime that fails with EIO and writes nothing, for the read-failure check.
int failingClockGettime(clockid_t clockId, struct timespec* time);

// A read that watchingClockGettime passed on: the clock, the time it gave, and how many
// clock-writing calls had been recorded before it, which orders it among them.
struct ClockRead {
    clockid_t clock;
    int64_t time; // ns
    size_t callsBefore;
};

// A clock_gettime that passes the read on, like the recording hook's, and keeps what it read, so
// that a step can be judged against the time the keeper read.
int watchingClockGettime(clockid_t clockId, struct timespec* time);
const std::vector<ClockRead>& watchedReads();
void clearWatchedReads();

} // namespace qvtk

#endif
