// The fixture of the NIC clock keeper's tests: a private instance of libnicclock per test, loaded
// through the test host with its time keepers directory relocated, and the checks they share.
#ifndef NICCLOCK_TEST_KEEPER_FIXTURE_H
#define NICCLOCK_TEST_KEEPER_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_device.h"
#include "host_status.h"
#include "libc_interpose.h"
#include "open_descriptors.h"
#include "plugin_host.h"
#include "qverr/status.h"
#include "session.h"
#include "syslog_capture.h"

namespace nicclocktest {

using qvtesthost::HostStatus;
using qvtesthost::LogLine;

// What the relocated time keepers directory holds under the name "phc2sys".
enum class Phc2sysProgram { Fake, Real, None };

// Creates base/qv-kronel/timekeepers with the program and phc2sys's guard, and relocates the
// multiarch library directory to base and the run state directory to base/run, for keepers
// loaded afterwards. Returns the path of phc2sys there.
std::string makeInstallation(const std::string& base, Phc2sysProgram program);
// The runtime directory of an installation at base, where the guard keeps its locks.
std::string lockDirOf(const std::string& base);

class KeeperTest : public ::testing::Test {
protected:
    void SetUp() override { loadKeeper(Phc2sysProgram::Fake); }
    void TearDown() override;

    // A fresh keeper over a new installation of its own.
    void loadKeeper(Phc2sysProgram program);
    qvtesthost::PluginHost& keeper() { return *keeper_; }
    // The log lines since the last call.
    std::vector<LogLine> logs() { return qvtesthost::session().syslog().take(); }

    // Hooks the fake device into the keeper and lets the interface query report phcIndex.
    void useFakeDevice(int phcIndex = 0);
    // A successful initialisation on the fake device (fails the test otherwise); logs drained.
    void initializeOnFakeDevice(const std::string& config);

    std::string installDir_;
    std::string phc2sysPath_;
    std::unique_ptr<qvtesthost::PluginHost> keeper_;
};

// The keeper's sources that report failures, as its error data names them: the operations' failed
// clock calls and a correction too high; a refused configuration, the capability query and seeding;
// a device that cannot be opened; the interface's lookup.
inline constexpr char kOperationsSource[] = "plugins/nicclock/nicclock.cpp";
inline constexpr char kInitializationSource[] = "plugins/nicclock/initialization.cpp";
inline constexpr char kDeviceSource[] = "plugins/nicclock/device.cpp";
inline constexpr char kPhcSource[] = "plugins/nicclock/phc.cpp";

// Interface configuration text for name.
std::string configFor(const std::string& name, const std::string& moreMembers = "");

// The keeper's error data in status: exactly "file", "line", "component":"nicclock" and
// "nicclock_debug":{}, written in one reservation of the document's length; "file" is sourceFile
// and its "line" holds the report of codeName.
void expectKeeperErrorData(const HostStatus& status, const std::string& sourceFile,
                           const std::string& codeName);

// line is (level, prefix + "errno: N \"text\"") with text the message of N, and N == err unless
// err is negative.
void expectErrnoLine(const LogLine& line, int level, const std::string& prefix, int err = -1);

// The message text of err as the keeper writes it.
std::string errnoText(int err);

// Children of this process, zombies included.
std::vector<pid_t> childPids();
// True when this process has no child at all, running or unreaped (checked without reaping).
bool hasNoChildren();
using qvtest::openDescriptorCount;
// The NUL-separated contents of path, once the file exists (waits up to 20 s).
std::vector<std::string> waitForArguments(const std::string& path);
// The NUL-separated argument vector of a running process.
std::vector<std::string> processArguments(pid_t pid);

// The process calls recorded since the last qvtest_resetInterpose, one text each, such as
// "pidfd_send_signal(5, KILL, null) = -1 ESRCH" or "waitid(P_PIDFD, 5, info, WEXITED) = 0".
std::vector<std::string> processCalls();
// The descriptor that the last recorded successful pidfd_open of pid gave, or -1.
int recordedPidfd(pid_t pid);

} // namespace nicclocktest

#endif
