// The plug-in tests of libsysclock: the test host with the multiarch library directory relocated
// to the sandbox root, where the new layout's time references directory is created, and the
// system configuration directory to root/etc, where the keeper's settings file goes.
#include "sandbox.h"
#include "session.h"

#include <filesystem>

int main(int argc, char** argv) {
    qvtesthost::HostSetup setup;
    setup.pluginPath = QV_PLUGIN_PATH;
    setup.prepare = [](const std::string& root) {
        std::filesystem::create_directories(root + "/qv-kronel/timereferences");
        std::filesystem::create_directories(root + "/etc");
        qvtesthost::setRelocations({{"multiarchlibdir", root}, {"sysconfdir", root + "/etc"}});
    };
    return qvtesthost::runTests(argc, argv, setup);
}
