// The phc2sys child, which keeps the system clock following the interface's hardware clock.
#ifndef NICCLOCK_PHC2SYS_H
#define NICCLOCK_PHC2SYS_H

#include <sys/types.h>

#include <string>

#include "locations/kronel_locations.h"

namespace nicclock {

// "phc2sys" in the time keepers directory of locations.
std::string locatePhc2sys(const KronelLocations& locations);

// A started child. pidfd (close-on-exec) names that process alone, whatever later takes its pid;
// it is -1 when the kernel gave none, and the pid then serves only while it is still an unreaped
// child of this process.
struct Phc2sysChild {
    pid_t pid = 0;
    int pidfd = -1;
    bool started() const { return pid != 0; }
};

// Spawns the program at path with the keeper's fixed arguments, "-s" interfaceName and the
// process environment, with only descriptors 0, 1 and 2 open, no signal blocked and every signal
// at its default action. Returns a child that was not started (pid 0) when the spawn failed or its
// preparation did (logged, not raised).
Phc2sysChild startPhc2sys(const char* path, const char* interfaceName);

// Kills the child with SIGKILL and reaps it. A child that has already gone (the host reaped it) is
// logged and left; no signal goes to a pid that may name another process. Closes the descriptor
// and leaves child not started.
void stopPhc2sys(Phc2sysChild& child);

} // namespace nicclock

#endif
