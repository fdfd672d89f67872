#include "keeper_sandbox.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <memory>

#include "sandbox.h"

namespace qvfuzz {

qvtesthost::PluginHost& loadKeeperInSandbox(const char* pluginPath, std::string* root) {
    static std::unique_ptr<qvtesthost::PluginHost> keeper;
    try {
        qvtesthost::dropClockCapability();
        qvtesthost::enterSandbox();
        *root = qvtesthost::scratchDir() + "/root";
        std::filesystem::create_directories(*root + "/qv-kronel/timereferences");
        std::filesystem::create_directories(*root + "/qv-kronel/timekeepers");
        qvtesthost::setRelocations({{"multiarchlibdir", *root}});
        // Loaded by path before the keeper, the relocation library is what the keeper's load by
        // soname finds, without LD_LIBRARY_PATH set at process start.
        if (dlopen(QV_RELOCATION_LIBRARY, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            fprintf(stderr, "cannot load the relocation library: %s\n", dlerror());
            exit(2);
        }
        keeper = std::make_unique<qvtesthost::PluginHost>(pluginPath);
    } catch (const std::exception& error) {
        fprintf(stderr, "cannot set up the keeper: %s\n", error.what());
        exit(2);
    }
    return *keeper;
}

} // namespace qvfuzz
