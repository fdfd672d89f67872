/*
 * Records each call made to read, set or adjust the system clock, then lets the model answer it
 * from the same shared state, which reset() replaces as a whole.
 */
#include "fake_clock.h"

#include <cstring>

#include "keeper_host.h"

namespace fakeclock {

namespace {

State current;

} // namespace

State& state() {
    return current;
}

void reset() {
    current = State();
}

int adjtimex(timex* buffer) {
    // Copied before the model runs, because adjtimex reports its results in the same buffer.
    current.adjtimexCalls.push_back(*buffer);
    return qvfake_adjtimex(&current, buffer);
}

int clockGettime(clockid_t clock, timespec* time) {
    current.gettimeCalls.push_back(clock);
    return qvfake_clockGettime(&current, clock, time);
}

int clockSettime(clockid_t clock, const timespec* time) {
    current.settimeCalls.push_back({clock, *time});
    return qvfake_clockSettime(&current, clock, time);
}

void install(qvtesthost::PluginHost& keeper) {
    const qvkh_Hooks hooks = {&clockGettime, &clockSettime, nullptr, nullptr, nullptr, &adjtimex};
    qvkh_installHooks(keeper.handle(), &hooks);
}

timex expectedTimex(unsigned modes, long tick, long freq) {
    timex buffer;
    // Clears the padding as well, which sameBytes() compares along with the fields.
    std::memset(&buffer, 0, sizeof(buffer));
    buffer.modes = modes;
    buffer.tick = tick;
    buffer.freq = freq;
    return buffer;
}

bool sameBytes(const timex& a, const timex& b) {
    return std::memcmp(&a, &b, sizeof(timex)) == 0;
}

} // namespace fakeclock
