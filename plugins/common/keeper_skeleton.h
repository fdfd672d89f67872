// The frame every time keeper of the kit is built on: its replaceable system calls (one Hook per call
// in the keeper's system call table), the part of its state that the shared exports read, the
// load-time setup, and the exports whose bodies are the same in every keeper (keeper_skeleton.cpp:
// the interface version, the display name, the limits, the seeded flag and the two clock hook
// setters). A keeper derives its table from ClockCalls and its one state object from CommonState,
// defines the three declarations at the end of this header beside that object, adds
// keeper_skeleton.cpp to its sources and defines its own entry points. Internal to the keepers; the
// interface itself is qvkrmtk.h.
#ifndef KEEPER_SKELETON_H
#define KEEPER_SKELETON_H

#include <stdint.h>
#include <syslog.h>
#include <time.h>

#include <exception>

#include "locations/kronel_locations.h"
#include "qvkrmtk.h"
#include "qvsysq/load_time.h"

namespace keeper {

// One replaceable system call, called like the function it holds. It starts as the C library's
// function, and a null function restores that one: a null hook would crash the next call.
template <typename Fn> class Hook {
public:
    explicit constexpr Hook(Fn cLibrary) : call_(cLibrary), cLibrary_(cLibrary) {}
    void set(Fn func) { call_ = func != nullptr ? func : cLibrary_; }
    Fn get() const { return call_; }
    template <typename... Args> int operator()(Args... args) const { return call_(args...); }

private:
    Fn call_;
    Fn cLibrary_;
};

// The calls of every keeper's clock; a keeper's system call table derives from it and adds its own.
struct ClockCalls {
    Hook<qvkrmtk_ClockGettimeFn> clockGettime{&::clock_gettime};
    Hook<qvkrmtk_ClockSettimeFn> clockSettime{&::clock_settime};
};

// What the shared exports read: the largest correction magnitude that qvkrmtk_setCorrectionPerSecond
// accepts, and the seeded flag.
struct CommonState {
    explicit CommonState(int32_t initialMaxCorrection) : maxCorrection(initialMaxCorrection) {}
    int32_t maxCorrection;
    int32_t seeded = 0;
};

// Whether a correction's magnitude exceeds maximum; in 64 bits, so that the magnitude of INT32_MIN
// exists.
constexpr bool exceedsMaximum(int32_t correction, int32_t maximum) {
    const int64_t magnitude = correction < 0 ? -static_cast<int64_t>(correction) : correction;
    return magnitude > maximum;
}

// The negated maximum. A maximum of INT32_MIN has no int32 negation; the nearest value stands for it.
constexpr int32_t minimumOf(int32_t maximum) {
    return maximum == INT32_MIN ? INT32_MAX : -maximum;
}

// Runs from a static initialiser, where nothing may escape (an exception there would end the daemon
// inside dlopen): builds the standard-directory table, then one locations model, from which
// locate(model) computes every path the keeper needs. A failure is logged as "<failure>: <what>", or
// "<failure>" alone, and the paths that locate did not reach stay empty.
template <typename Locate> void locateAtLoad(Locate locate, const char* failure) {
    qvsysq::buildTableAtLoad();
    try {
        const KronelLocations locations(false);
        locate(locations);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "%s: %s", failure, error.what());
    } catch (...) {
        syslog(LOG_ERR, "%s", failure);
    }
}

// Defined by each keeper beside its state object, for the shared exports.
extern const char displayName[]; // at most 15 characters
CommonState& commonState();
ClockCalls& clockCalls();

} // namespace keeper

#endif
