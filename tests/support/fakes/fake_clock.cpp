#include "fake_clock.h"

#include <cerrno>
#include <cstring>

namespace fakeclock {

namespace {

State current;

// Returns true when the call is to fail: sets errno and leaves the caller's data alone.
bool fails(const Failure& failure, bool minusOneOnly) {
    const bool failing = minusOneOnly ? failure.result == -1 : failure.result != 0;
    if (failing) {
        errno = failure.error;
    }
    return failing;
}

} // namespace

State& state() {
    return current;
}

void reset() {
    current = State();
}

int adjtimex(timex* buffer) {
    current.adjtimexCalls.push_back(*buffer);
    if (fails(current.adjtimexFailure, true)) {
        return -1;
    }
    if (buffer->modes & ADJ_TICK) {
        current.kernelTick = buffer->tick;
    }
    if (buffer->modes & ADJ_FREQUENCY) {
        current.kernelFreq = buffer->freq;
    }
    buffer->tick = current.kernelTick;
    buffer->freq = current.kernelFreq;
    return current.adjtimexFailure.result; // TIME_OK or another clock state
}

int clockGettime(clockid_t clock, timespec* time) {
    current.gettimeCalls.push_back(clock);
    if (fails(current.gettimeFailure, false)) {
        return current.gettimeFailure.result;
    }
    *time = current.now;
    return 0;
}

int clockSettime(clockid_t clock, const timespec* time) {
    current.settimeCalls.push_back({clock, *time});
    if (fails(current.settimeFailure, false)) {
        return current.settimeFailure.result;
    }
    current.now = *time;
    return 0;
}

void install(qvtesthost::PluginHost& keeper) {
    keeper.setAdjtimexFunc(&adjtimex);
    keeper.setClockGettimeFunc(&clockGettime);
    keeper.setClockSettimeFunc(&clockSettime);
}

timex expectedTimex(unsigned modes, long tick, long freq) {
    timex buffer;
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
