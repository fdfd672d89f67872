// qvtk follow: steers one keeper's clock to follow a reference clock through the keeper interface,
// with the PI servo and the defaults of linuxptp's phc2sys, for a number of updates; reports when
// the loop locked, the offsets from then on and the correction it settled on; then puts back what
// the kernel held, as verify does (the keeper runs in a child process, its clocks in qvtk's custody).
#ifndef QVTK_FOLLOW_H
#define QVTK_FOLLOW_H

#include "commands.h"
#include "follow_loop.h"
#include "output.h"

namespace qvtk {

// The settings of a command line: phc2sys's defaults where it names none.
FollowSettings followSettings(const FollowOptions& options);

// Updates a dry run makes: the servo's first record and its estimate.
constexpr long followDryRunUpdates = 2;

// Returns the exit status: 0 when the loop locked, 4 when it did not.
int runFollow(const Options& options, Output& out);

} // namespace qvtk

#endif
