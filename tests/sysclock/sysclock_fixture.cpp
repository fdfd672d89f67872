/*
 * Brings a sysclock test to a known start and clears up after it. EtherCAT.json is removed before
 * the plug-in is loaded, and the log is drained last in both directions, so that lines from
 * loading or releasing the keeper reach no test.
 */
#include "sysclock_fixture.h"

#include <filesystem>
#include <fstream>

namespace sysclocktest {

std::string etherCatConfigPath() {
    return qvtesthost::session().root() + "/qv-kronel/timereferences/EtherCAT.json";
}

void writeEtherCatConfig(const std::string& text) {
    removeEtherCatConfig();
    std::ofstream file(etherCatConfigPath(), std::ios::binary);
    file << text;
    ASSERT_TRUE(file.good());
}

void removeEtherCatConfig() {
    // A missing path is no error for remove_all, so this may run when no file was written.
    std::filesystem::remove_all(etherCatConfigPath());
}

std::string notFoundLine(int maxCorrection) {
    return "Max timekeeper adjustment file not found, using a default value of " +
           std::to_string(maxCorrection);
}

std::string changingLine(int maxCorrection) {
    return "Changing max timekeeper adjustment to " + std::to_string(maxCorrection);
}

void SysclockTest::SetUp() {
    fakeclock::reset();
    removeEtherCatConfig();
    keeper = qvtesthost::session().freshPlugin();
    fakeclock::install(*keeper);
    logs();
}

void SysclockTest::TearDown() {
    keeper.reset();
    removeEtherCatConfig();
    logs();
}

void SysclockTest::initializeCleanly() {
    HostStatus status;
    keeper->initialize(&status);
    ASSERT_EQ(status.code, 0);
    logs();
}

} // namespace sysclocktest
