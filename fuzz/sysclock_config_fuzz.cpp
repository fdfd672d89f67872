// The system keeper's EtherCAT.json handling through qvkrmtk_initialize: the input is the file.
// Every initialisation must leave the status untouched (the keeper writes codes only, and the
// recording clock hooks never fail), keep the maximum when the member's name does not occur in
// the text, report limits that agree with each other and with the limit test, and close every
// descriptor it opened. The keeper runs in the test sandbox; the hooks stand in for the clock.
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "census.h"
#include "fake_clock.h"
#include "fuzz_check.h"
#include "host_status.h"
#include "keeper_sandbox.h"
#include "qverr/status.h"

namespace {

qvtesthost::PluginHost* keeper;
std::string configPath;

void writeConfig(const uint8_t* data, size_t size) {
    const int fd = open(configPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) {
        perror("write EtherCAT.json");
        abort();
    }
}

bool mentionsMember(const uint8_t* data, size_t size) {
    static const char name[] = "maxTKAdjustmentNsPerSecond";
    // An escaped key may spell the name without its bytes in a row.
    return memmem(data, size, name, sizeof name - 1) != nullptr || memchr(data, '\\', size) != nullptr;
}

std::string checkInitialisation(const uint8_t* data, size_t size) {
    const int32_t before = keeper->getMaxCorrectionPerSecond();
    const int lowest = qvkh_lowestFreeDescriptor();
    qvtesthost::HostStatus status;
    keeper->initialize(&status);
    REQUIRE(status.code == 0 && status.jsonBuffer == nullptr);
    REQUIRE(qvkh_lowestFreeDescriptor() == lowest);
    const int32_t max = keeper->getMaxCorrectionPerSecond();
    REQUIRE(max == before || mentionsMember(data, size));
    const int32_t min = keeper->getMinCorrectionPerSecond();
    REQUIRE(min == (max == INT32_MIN ? INT32_MAX : -max));

    // The limit test against the new maximum; the hooks record instead of slewing.
    for (const int64_t correction : {int64_t(0), int64_t(max), int64_t(max) + 1, -int64_t(max)}) {
        if (correction < INT32_MIN || correction > INT32_MAX) {
            continue;
        }
        qvtesthost::HostStatus rate;
        keeper->setCorrectionPerSecond(static_cast<int32_t>(correction), &rate);
        const bool allowed = (correction < 0 ? -correction : correction) <= max;
        REQUIRE(rate.code == (allowed ? 0 : qvapalerr_invalidParameter) && rate.jsonBuffer == nullptr);
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string root;
    keeper = &qvfuzz::loadKeeperInSandbox(QV_PLUGIN_PATH, &root);
    configPath = root + "/qv-kronel/timereferences/EtherCAT.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fakeclock::reset();
    fakeclock::install(*keeper);
    writeConfig(data, size);
    qvfuzz::failOn(checkInitialisation(data, size), data, size);
    return 0;
}
