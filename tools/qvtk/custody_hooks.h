// Hooks, in the keeper's child process, that let the keeper write its clocks for real, each clock
// only once qvtk has taken it into its custody (clock_custody.h): before the first write to a
// clock the child asks qvtk, which locks the clock and records its state; a write that qvtk
// refuses fails with EBUSY. Every step (clock_settime, ADJ_SETOFFSET) is published in memory
// shared with qvtk while it is made and reported with its size after, so that qvtk can step it
// back. A write from another
// process than the child (one the keeper forked) fails with EPERM, and clock ids that no program
// can set pass to the kernel, which refuses them.
#ifndef QVTK_CUSTODY_HOOKS_H
#define QVTK_CUSTODY_HOOKS_H

#include "clock_custody.h"
#include "keeper.h"
#include "keeper_child.h"

namespace qvtk {

// Installs the hooks through every setter the keeper exports (requireRecordingHooks must have
// passed); the channel must outlive every keeper call, and inFlight is custody's shared memory.
void installCustodyHooks(const Exports& exports, ChildChannel& channel, StepInFlight* inFlight);

} // namespace qvtk

#endif
