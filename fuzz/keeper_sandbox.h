// The setting of the fuzz targets that load a time keeper: the test sandbox (CAP_SYS_TIME dropped,
// private /dev without a system log, private scratch directory), the standard directories moved
// under a root in the scratch directory by the relocation test library, and one instance of the
// keeper loaded the way the daemon loads it. What a call leaves behind (descriptors, children) is
// counted by the keeper host library's census.h.
#ifndef QVFUZZ_KEEPER_SANDBOX_H
#define QVFUZZ_KEEPER_SANDBOX_H

#include <string>

#include "plugin_host.h"

namespace qvfuzz {

// Enters the sandbox, relocates multiarchlibdir to `root` (so the new layout puts the service
// under root/qv-kronel, which is created), and loads the keeper. Any failure ends the process.
qvtesthost::PluginHost& loadKeeperInSandbox(const char* pluginPath, std::string* root);

} // namespace qvfuzz

#endif
