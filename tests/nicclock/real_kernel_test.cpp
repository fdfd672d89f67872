// The keeper against the real kernel: interfaces of this machine and of a network namespace of
// the test's own, none of which has a PTP hardware clock.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>

#include "keeper_fixture.h"

// Checks what initialisation and the device operations report when no PTP clock can be found. Two
// outcomes are told apart: the interface is queried but has no clock (qverr_codeNoPhc), or the
// lookup itself fails (qverr_codePhcLookupFailed). Both leave a lookup line in the log, followed
// by the failed opening of device -1. Most tests go from a keeper call to its status and then to
// logs(), which has to be read or emptied between calls for the line counts to hold.
extern char** environ;

namespace nicclocktest {
namespace {

// A lookup without a result leaves the index at -1, which goes into the device path as it is,
// giving /dev/ptp-1. Errno 2 is ENOENT.
const LogLine kOpenMinusOneFailed{LOG_ERR,
                                  "Opening /dev/ptp-1 failed. errno: 2 \"No such file or directory\""};

using RealKernelTest = KeeperTest;

// Each device operation, run once on the keeper with a fresh status.
struct DeviceOperation {
    const char* name;
    std::function<void(qvtesthost::PluginHost&, HostStatus&)> run;
};

std::vector<DeviceOperation> deviceOperations() {
    return {
        {"getTime",
         [](qvtesthost::PluginHost& keeper, HostStatus& status) {
             // An arbitrary non-zero start value, so that a zero stored on failure would show.
             int64_t time = 77;
             keeper.getTime(&time, &status);
             EXPECT_EQ(time, 77) << "written although the read failed";
         }},
        {"snapTime",
         [](qvtesthost::PluginHost& keeper, HostStatus& status) { keeper.snapTime(1000, &status); }},
        {"setCorrectionPerSecond", [](qvtesthost::PluginHost& keeper,
                                      HostStatus& status) { keeper.setCorrectionPerSecond(0, &status); }},
    };
}

// The caller passes the lines of exactly one keeper call, since two are expected. The ASSERT
// guards the indexing below, but it leaves only this function: the calling test goes on.
void expectNoPhc(const HostStatus& status, const std::vector<LogLine>& lines, const std::string& name) {
    EXPECT_EQ(status.code, qverr_codeNoPhc);
    expectKeeperErrorData(status, kPhcSource, "qverr_codeNoPhc");
    ASSERT_EQ(lines.size(), 2u);
    expectErrnoLine(lines[0], LOG_ERR, name + " does not have a valid phc index. ");
    EXPECT_EQ(lines[1], kOpenMinusOneFailed);
}

TEST_F(RealKernelTest, LoopbackHasNoHardwareClock) {
    // Counted before the call, so that any descriptor left behind shows as a difference, not just
    // the socket checked by its number.
    const int descriptors = openDescriptorCount();
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("lo").c_str(), &status);
    expectNoPhc(status, logs(), "lo");
    EXPECT_EQ(qvtest_interpose.tsInfoCalls, 1);
    EXPECT_STREQ(qvtest_interpose.lastName, "lo");
    EXPECT_TRUE(qvtest_interpose.lastRecordZeroed);
    EXPECT_TRUE(qvtest_interpose.lastSocketMatched);
    EXPECT_EQ(fcntl(qvtest_interpose.lastSocket, F_GETFD), -1) << "socket left open";
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_EQ(keeper().getMaxCorrectionPerSecond(), 0);
    EXPECT_EQ(keeper().getMinCorrectionPerSecond(), 0);
}

TEST_F(RealKernelTest, EveryDeviceOperationOnLoopbackLooksTheClockUpAgain) {
    HostStatus init;
    keeper().initializeWithPluginConfig(configFor("lo").c_str(), &init);
    // Empties the log of the initialisation's lines; otherwise the first operation would seem to
    // have logged more than two.
    logs();
    for (const DeviceOperation& operation : deviceOperations()) {
        SCOPED_TRACE(operation.name);
        // Taken afresh for each operation: exactly one more query afterwards shows that the failed
        // index was not kept from an earlier call.
        const int queries = qvtest_interpose.tsInfoCalls;
        HostStatus status;
        operation.run(keeper(), status);
        expectNoPhc(status, logs(), "lo");
        EXPECT_EQ(qvtest_interpose.tsInfoCalls, queries + 1);
    }
    EXPECT_EQ(keeper().isSeeded(), 0);
}

// Here the ioctl fails with ENODEV, so the code differs from that for loopback, where the query is
// answered but names no clock.
TEST_F(RealKernelTest, UnknownInterfaceFailsTheLookup) {
    const int descriptors = openDescriptorCount();
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("qvtnosuch0").c_str(), &status);
    EXPECT_EQ(status.code, qverr_codePhcLookupFailed);
    expectKeeperErrorData(status, kPhcSource, "qverr_codePhcLookupFailed");
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 2u);
    expectErrnoLine(lines[0], LOG_ERR, "Failed to execute SIOCETHTOOL ioctl for interface qvtnosuch0 ",
                    ENODEV);
    EXPECT_EQ(lines[1], kOpenMinusOneFailed);
    EXPECT_EQ(fcntl(qvtest_interpose.lastSocket, F_GETFD), -1) << "socket left open";
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST_F(RealKernelTest, EmptyInterfaceNameIsLookedUpAndFails) {
    HostStatus status;
    keeper().initializeWithPluginConfig(R"({"interface":""})", &status);
    EXPECT_EQ(status.code, qverr_codePhcLookupFailed);
    expectKeeperErrorData(status, kPhcSource, "qverr_codePhcLookupFailed");
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 2u);
    // The two spaces are the ones around the empty name.
    expectErrnoLine(lines[0], LOG_ERR, "Failed to execute SIOCETHTOOL ioctl for interface  ", ENODEV);
    EXPECT_EQ(lines[1], kOpenMinusOneFailed);
    EXPECT_EQ(qvtest_interpose.tsInfoCalls, 1);
}

TEST_F(RealKernelTest, SocketFailureFailsTheLookup) {
    // Makes the socket call fail with errno 24, so the lookup ends before any query and
    // tsInfoCalls stays 0.
    qvtest_interpose.socketErrno = EMFILE;
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("lo").c_str(), &status);
    EXPECT_EQ(status.code, qverr_codePhcLookupFailed);
    expectKeeperErrorData(status, kPhcSource, "qverr_codePhcLookupFailed");
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (LogLine{LOG_ERR, "Failed to open socket for interface lo errno: 24 \"" +
                                              errnoText(EMFILE) + "\""}));
    EXPECT_EQ(lines[1], kOpenMinusOneFailed);
    EXPECT_EQ(qvtest_interpose.tsInfoCalls, 0);
}

// Names of 16 to 19 characters reach the kernel cut to its 15; the log names them in full.
TEST_F(RealKernelTest, LongNamesAreQueriedUnderTheirFirstFifteenCharacters) {
    // Lengths 15, 16, 17 and 19: the first just fits, the others are cut to that same name.
    for (const std::string name :
         {"qvtabcdefghijkl", "qvtabcdefghijklm", "qvtabcdefghijklmn", "qvtabcdefghijklmnop"}) {
        SCOPED_TRACE(name);
        HostStatus status;
        keeper().initializeWithPluginConfig(configFor(name).c_str(), &status);
        EXPECT_EQ(status.code, qverr_codePhcLookupFailed);
        // Compares the whole array, not a C string, so the terminator counts too: 15 characters
        // plus 16 - 15 = 1 null byte for every name here.
        EXPECT_EQ(std::string(qvtest_interpose.lastName, sizeof qvtest_interpose.lastName),
                  name.substr(0, 15) + std::string(16 - std::min<size_t>(name.size(), 15), '\0'));
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 2u);
        expectErrnoLine(lines[0], LOG_ERR, "Failed to execute SIOCETHTOOL ioctl for interface " + name + " ",
                        ENODEV);
    }
}

// The test thread's own network namespace with a veth pair; the old one is restored at the end,
// which destroys the new one with its interfaces.
class PrivateNetwork {
public:
    // The descriptor of the old namespace is opened before unshare because it is the way back; if
    // opening fails, unshare is not tried. A constructor returns no result, so callers must check
    // ready().
    PrivateNetwork() {
        original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot enter a new network namespace: " << errnoText(errno);
            return;
        }
        // Set before the pair is created, so that the destructor goes back even when that fails.
        entered_ = true;
        run({QV_IP_PROGRAM, "link", "add", "qvtveth0", "type", "veth", "peer", "name", "qvtvethpeer1234"});
    }
    ~PrivateNetwork() {
        if (entered_ && setns(original_, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot return to the original network namespace";
        }
        if (original_ >= 0) {
            close(original_);
        }
    }
    bool ready() const { return entered_ && created_; }

private:
    // Takes the words by value: argv points into these strings, which must be writable and outlive
    // the spawn. The first word must be a path, as posix_spawn does not search PATH.
    void run(std::vector<std::string> command) {
        std::vector<char*> argv;
        for (std::string& word : command) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        // The child inherits the calling thread's namespace, so the pair appears in the new one.
        // Waiting for it also reaps it and ensures that the interfaces exist before the first
        // lookup.
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "cannot create the veth pair with " << QV_IP_PROGRAM;
            return;
        }
        created_ = true;
    }

    int original_ = -1;
    bool entered_ = false;
    bool created_ = false;
};

TEST_F(RealKernelTest, VethPairOfPrivateNamespaceHasNoHardwareClock) {
    {
        PrivateNetwork network;
        // If this fails, the return still runs the destructor, which restores the namespace for
        // later tests.
        ASSERT_TRUE(network.ready());
        // The 17-character name reaches the kernel as the peer's 15-character name.
        for (const std::string name : {"qvtveth0", "qvtvethpeer1234", "qvtvethpeer1234xy"}) {
            SCOPED_TRACE(name);
            HostStatus status;
            keeper().initializeWithPluginConfig(configFor(name).c_str(), &status);
            expectNoPhc(status, logs(), name);
            int64_t time = 5;
            HostStatus readStatus;
            keeper().getTime(&time, &readStatus);
            expectNoPhc(readStatus, logs(), name);
            EXPECT_EQ(time, 5);
        }
    }
    // Back in the machine's namespace, which has no such interface.
    HostStatus status;
    // The name that gave qverr_codeNoPhc inside the block now fails the lookup, which shows that
    // the thread is back in the old namespace.
    keeper().initializeWithPluginConfig(configFor("qvtveth0").c_str(), &status);
    EXPECT_EQ(status.code, qverr_codePhcLookupFailed);
    logs();
}

} // namespace
} // namespace nicclocktest
