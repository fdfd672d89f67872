// The one state object of libnicclock: its system call table, the limit and seeded flag that the
// shared exports read (keeper_skeleton.h), the configuration of the last initialisation, the kept
// device and the phc2sys child.
#ifndef NICCLOCK_STATE_H
#define NICCLOCK_STATE_H

#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/timex.h>
#include <time.h>

#include <string>

#include "config.h"
#include "cross_timestamp.h"
#include "keeper_skeleton.h"
#include "phc.h"
#include "phc2sys.h"
#include "qvkrmtk.h"

namespace nicclock {

// Every clock access goes through this table, so that a test can replace any call; the socket
// query that finds the device and the closing of descriptors use the C library directly.
struct SystemCalls : keeper::ClockCalls {
    keeper::Hook<qvkrmtk_ClockAdjtimeFn> clockAdjtime{&::clock_adjtime};
    keeper::Hook<qvkrmtk_OpenFn> open{&::open};
    keeper::Hook<qvkrmtk_IoctlFn> ioctl{&::ioctl};
};

struct KeeperState : keeper::CommonState {
    // Until the device's capabilities have been read only a correction of 0 passes.
    KeeperState() : CommonState(0) {}
    SystemCalls calls;
    // Of the last initialisation that got past its configuration.
    Config config;
    int32_t currentCorrection = 0; // the last correction the device accepted
    Phc2sysPaths phc2sysPaths;     // computed at load; empty when they could not be
    Phc2sysChild phc2sys;
    // With config.keepDeviceOpen, the descriptor that serves every call until finalisation or the
    // next initialisation (device.h).
    PhcHandle keptDevice = {-1, 0};
    // What the device refused of the cross-timestamped read; forgotten where the device may change
    // (an initialisation, a kept descriptor given up).
    CrossTimestampMemory crossTimestamp = {};
};

// Defined in nicclock.cpp, ahead of the load-time setup that computes its path.
extern KeeperState state;

} // namespace nicclock

#endif
