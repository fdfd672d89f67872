// The NIC clock keeper's tests run in the plug-in test host: no CAP_SYS_TIME, a private /dev and
// /tmp, and the host's syslog capture at /dev/log.
#include "keeper_fixture.h"
#include "session.h"

int main(int argc, char** argv) {
    qvtesthost::HostSetup setup;
    setup.pluginPath = QV_PLUGIN_PATH;
    // The instance the host loads first finds its time keepers directory like every later one.
    setup.prepare = [](const std::string& root) {
        nicclocktest::makeInstallation(root + "/host-instance", nicclocktest::Phc2sysProgram::Fake);
    };
    return qvtesthost::runTests(argc, argv, setup);
}
