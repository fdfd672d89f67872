#include "phc2sys.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>

#include "locations/kronel_locations.h"

extern char** environ;

namespace nicclock {

std::string locatePhc2sys() {
    KronelLocations locations(false);
    return qvJoinPath(locations.timeKeeperDir(), "phc2sys");
}

pid_t startPhc2sys(const char* path, const char* interfaceName) {
    // posix_spawn takes non-const strings but does not modify them.
    char* const argv[] = {const_cast<char*>("phc2sys"),
                          const_cast<char*>("-O"),
                          const_cast<char*>("0"),
                          const_cast<char*>("-l"),
                          const_cast<char*>("4"),
                          const_cast<char*>("-c"),
                          const_cast<char*>("CLOCK_REALTIME"),
                          const_cast<char*>("-F"),
                          const_cast<char*>("0.000001"),
                          const_cast<char*>("-S"),
                          const_cast<char*>("0.0001"),
                          const_cast<char*>("-s"),
                          const_cast<char*>(interfaceName),
                          nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
    if (err != 0) {
        syslog(LOG_ERR, "Unable to spawn phc2sys errno: %d \"%s\"", err, strerror(err));
        return 0;
    }
    return pid;
}

void stopPhc2sys(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace nicclock
