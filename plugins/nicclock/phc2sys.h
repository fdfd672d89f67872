// The phc2sys child, which keeps the system clock following the interface's hardware clock.
#ifndef NICCLOCK_PHC2SYS_H
#define NICCLOCK_PHC2SYS_H

#include <sys/types.h>

#include <string>

#include "locations/kronel_locations.h"

namespace nicclock {

// Where phc2sys is started from.
struct Phc2sysPaths {
    std::string program; // "phc2sys" in the service's time keepers directory
    std::string guard;   // "phc2sys-guard" beside it, which becomes phc2sys
    std::string lockDir; // the service's runtime directory, where the guard locks each source
};

// The paths in locations.
Phc2sysPaths locatePhc2sys(const KronelLocations& locations);

// A started child. pidfd (close-on-exec) names that process alone, whatever later takes its pid;
// it is -1 when the kernel gave none, and the pid then serves only while it is still an unreaped
// child of this process. hostEnd is the write end (close-on-exec) of the pipe that the child
// watches: when it closes (or anything is written to it), the kernel kills the child.
struct Phc2sysChild {
    pid_t pid = 0;
    int pidfd = -1;
    int hostEnd = -1;
    bool started() const { return pid != 0; }
};

// Spawns the guard, which becomes paths.program with the keeper's fixed arguments, "-s" source
// and the process environment, with descriptors 0, 1 and 2 and the guard's own two open, no
// signal blocked and every signal at its default action. The guard ties the child to this
// process (the child dies with it, however it ends) and waits until no other phc2sys runs on
// source (the lock "phc2sys-<source>.lock" in paths.lockDir). Returns a child that was not started
// (pid 0) when the program is not executable, the spawn failed or its preparation did (logged,
// not raised).
Phc2sysChild startPhc2sys(const Phc2sysPaths& paths, const char* source);

// Kills the child with SIGKILL and reaps it. A child that has already gone (the host reaped it) is
// logged and left; no signal goes to a pid that may name another process. Closes the descriptor
// and the pipe's write end, and leaves child not started.
void stopPhc2sys(Phc2sysChild& child);

} // namespace nicclock

#endif
