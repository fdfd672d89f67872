// The setting of the fuzz targets that load a time keeper: the test sandbox (CAP_SYS_TIME dropped,
// private /dev without a system log, private scratch directory), the standard directories moved
// under a root in the scratch directory by the relocation test library, and one instance of the
// keeper loaded the way the daemon loads it.
#ifndef QVFUZZ_KEEPER_SANDBOX_H
#define QVFUZZ_KEEPER_SANDBOX_H

#include <string>

#include "plugin_host.h"

namespace qvfuzz {

// Enters the sandbox, relocates multiarchlibdir to `root` (so the new layout puts the service
// under root/qv-kronel, which is created), and loads the keeper. Any failure ends the process.
qvtesthost::PluginHost& loadKeeperInSandbox(const char* pluginPath, std::string* root);

// The lowest descriptor number not in use: a descriptor left open by a call shows up as a change.
int lowestFreeDescriptor();

// The process ids of this thread's children, running or unreaped (libFuzzer itself may have
// started a symbolizer): a child left behind by a call shows up as a change.
std::string childProcesses();

} // namespace qvfuzz

#endif
