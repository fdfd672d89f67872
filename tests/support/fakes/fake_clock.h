// The system clock of fake_system_clock.h behind libsysclock's hook setters, with every call
// recorded: the model's state and the records are in State, which a test reads and sets.
#ifndef QVFAKES_FAKE_CLOCK_H
#define QVFAKES_FAKE_CLOCK_H

#include "fake_system_clock.h"
#include "plugin_host.h"

#include <sys/timex.h>
#include <time.h>
#include <vector>

namespace fakeclock {

using Failure = qvfake_Failure;

struct SetTimeCall {
    clockid_t clock;
    timespec time;
};

struct State : qvfake_SystemClock {
    State() : qvfake_SystemClock() { qvfake_resetSystemClock(this); }

    // The adjtimex records as passed in, the clocks read and the times set.
    std::vector<timex> adjtimexCalls;
    std::vector<clockid_t> gettimeCalls;
    std::vector<SetTimeCall> settimeCalls;
};

// The state shared by the hooks; reset() restores the model's defaults and clears the records.
State& state();
void reset();

int adjtimex(timex* buffer);
int clockGettime(clockid_t clock, timespec* time);
int clockSettime(clockid_t clock, const timespec* time);

// Installs all three hooks in the keeper.
void install(qvtesthost::PluginHost& keeper);

// A zero-filled record with the given modes, tick and freq: what the keeper must pass.
timex expectedTimex(unsigned modes, long tick, long freq);
// Byte-wise equality, so that a stray field or padding byte shows.
bool sameBytes(const timex& a, const timex& b);

} // namespace fakeclock

#endif
