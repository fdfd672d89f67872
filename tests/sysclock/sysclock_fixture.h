// Each test gets a private instance of libsysclock (fresh state, fresh load-time steps) with the
// recording clock hooks installed before anything is called, no EtherCAT.json, and an empty
// syslog queue.
#ifndef SYSCLOCK_TESTS_SYSCLOCK_FIXTURE_H
#define SYSCLOCK_TESTS_SYSCLOCK_FIXTURE_H

#include "fake_clock.h"
#include "host_status.h"
#include "plugin_host.h"
#include "session.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <syslog.h>
#include <vector>

namespace sysclocktest {

using qvtesthost::HostStatus;
using qvtesthost::LogLine;

// Where the new layout puts the file, with the multiarch library directory relocated to the
// sandbox root: root/qv-kronel/timereferences/EtherCAT.json.
std::string etherCatConfigPath();
void writeEtherCatConfig(const std::string& text);
void removeEtherCatConfig();

std::string notFoundLine(int maxCorrection);
std::string changingLine(int maxCorrection);

class SysclockTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<LogLine> logs() { return qvtesthost::session().syslog().take(); }
    // initialize() with a fresh status that must stay untouched, and its log lines dropped.
    void initializeCleanly();

    std::unique_ptr<qvtesthost::PluginHost> keeper;
};

} // namespace sysclocktest

#endif
