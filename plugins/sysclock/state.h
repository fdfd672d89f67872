// The one state object of libsysclock: its system call table, the limit and seeded flag that the
// shared exports read (keeper_skeleton.h), the paths computed at load and the step mode of the last
// initialisation.
#ifndef SYSCLOCK_STATE_H
#define SYSCLOCK_STATE_H

#include <stdint.h>
#include <sys/timex.h>

#include <string>

#include "keeper_skeleton.h"
#include "qvkrmtk.h"

namespace sysclock {

constexpr int32_t builtInMaxCorrection = 500000;

// Every clock access goes through this table, so that a test can replace any call.
struct SystemCalls : keeper::ClockCalls {
    keeper::Hook<qvkrmtk_AdjtimexFn> adjtimex{&::adjtimex};
};

struct KeeperState : keeper::CommonState {
    KeeperState() : CommonState(builtInMaxCorrection) {}
    SystemCalls calls;
    std::string etherCatConfigPath;
    std::string stepSettingsPath;   // empty: the keeper steps by reading and setting
    bool stepWithSetOffset = false; // from the settings file of the last initialisation
};

// Defined in sysclock.cpp, ahead of the load-time setup that computes its paths.
extern KeeperState state;

} // namespace sysclock

#endif
