// Recording replacements for the system clock calls of libsysclock. They simulate the kernel's
// tick and frequency, answer clock_gettime with a set time, and record every call. Nothing here
// reaches the real clock.
#ifndef SYSCLOCK_TESTS_FAKE_CLOCK_H
#define SYSCLOCK_TESTS_FAKE_CLOCK_H

#include "plugin_host.h"

#include <sys/timex.h>
#include <time.h>
#include <vector>

namespace fakeclock {

struct Failure {
    int result = 0; // what the call returns; 0 (or a clock state for adjtimex) is success
    int error = 0;  // errno set when result is not 0
};

struct SetTimeCall {
    clockid_t clock;
    timespec time;
};

struct State {
    // adjtimex: the records as passed in, and the simulated kernel state written back.
    std::vector<timex> adjtimexCalls;
    Failure adjtimexFailure;
    long kernelTick = 10000;
    long kernelFreq = 0;
    // clock_gettime / clock_settime.
    std::vector<clockid_t> gettimeCalls;
    Failure gettimeFailure;
    timespec now{100, 200000000};
    std::vector<SetTimeCall> settimeCalls;
    Failure settimeFailure;
};

// The state shared by the hooks; reset() restores the defaults above.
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
