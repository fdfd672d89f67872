// The phc2sys child, which keeps the system clock following the interface's hardware clock.
#ifndef NICCLOCK_PHC2SYS_H
#define NICCLOCK_PHC2SYS_H

#include <sys/types.h>

#include <string>

namespace nicclock {

// "phc2sys" in the service's time keepers directory. Throws what the locations model throws.
std::string locatePhc2sys();

// Spawns the program at path with the keeper's fixed arguments, "-s" interfaceName and the
// process environment. Returns the child's pid, or 0 when the spawn failed (logged, not raised).
pid_t startPhc2sys(const char* path, const char* interfaceName);

// Sends SIGKILL to the child and reaps it; the results are ignored.
void stopPhc2sys(pid_t pid);

} // namespace nicclock

#endif
