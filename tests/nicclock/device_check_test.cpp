// Only a PTP clock is ever opened: the configured path, the /dev/ptpN that the interface lookup
// gives and the kept device looked up again are each resolved and examined first, and a terminal,
// another character device, a link to a regular file or the host's standard input is refused with
// one log line, without any open. Each case is a real file of the sandbox's /dev; the fake device's
// open hook records whatever the keeper would open.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "descriptor_text.h"
#include "keeper_fixture.h"

namespace nicclocktest {
namespace {

namespace fs = std::filesystem;

std::string deviceConfig(const std::string& path, const std::string& moreMembers = "") {
    return "{\"device\":\"" + path + "\"" + (moreMembers.empty() ? "" : "," + moreMembers) + "}";
}

// The files of the sandbox's /dev are made and removed with the plain calls: the fake device's
// node stands at every missing path there, to std::filesystem's stat as well.

// A pseudo-terminal of a devpts instance of its own, mounted in the sandbox's /dev.
class PseudoTerminal {
public:
    PseudoTerminal() {
        if (mkdir(directory_.c_str(), 0755) != 0 ||
            mount("devpts", directory_.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) {
            return;
        }
        mounted_ = true;
        master_ = open((directory_ + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        unsigned number = 0;
        int unlock = 0;
        if (master_ >= 0 && ioctl(master_, TIOCSPTLCK, &unlock) == 0 &&
            ioctl(master_, TIOCGPTN, &number) == 0) {
            slave_ = directory_ + "/" + std::to_string(number);
        }
    }
    ~PseudoTerminal() {
        if (master_ >= 0) {
            close(master_);
        }
        if (mounted_) {
            umount2(directory_.c_str(), MNT_DETACH);
        }
        rmdir(directory_.c_str());
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // The slave's path, empty when the terminal could not be made.
    const std::string& slave() const { return slave_; }

private:
    const std::string directory_ = "/dev/qvt-pts";
    bool mounted_ = false;
    int master_ = -1;
    std::string slave_;
};

// A file of the sandbox's /dev for one test, removed again at its end.
class DevNode {
public:
    explicit DevNode(std::string path) : path_(std::move(path)) {}
    ~DevNode() { unlink(path_.c_str()); }
    DevNode(const DevNode&) = delete;
    DevNode& operator=(const DevNode&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Standard input replaced by a regular file for one test: what /dev/stdin leads to.
class StandardInput {
public:
    explicit StandardInput(const std::string& file) {
        std::ofstream(file) << "the host's input\n";
        saved_ = dup(STDIN_FILENO);
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    ~StandardInput() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

private:
    int saved_ = -1;
};

// The tty_nr field of /proc/self/stat: 0 while the process has no controlling terminal.
long controllingTerminal() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string state;
    long parent = 0, group = 0, session = 0, tty = 0;
    fields >> state >> parent >> group >> session >> tty;
    return tty;
}

std::string refusedAs(const std::string& path, const std::string& resolved, const std::string& why) {
    return "Opening " + path + " refused: " + resolved + " " + why + ". ";
}

std::string charDeviceOf(const std::string& path) {
    struct stat info = {};
    stat(path.c_str(), &info);
    return std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
}

class DeviceCheckTest : public KeeperTest {
protected:
    void SetUp() override {
        KeeperTest::SetUp();
        useFakeDevice(7);
    }

    // config fails with -1 from the keeper and the one line, and nothing is opened: the open hook
    // sees no call and no descriptor is left.
    void expectRefused(const std::string& config, const std::string& line) {
        SCOPED_TRACE(config);
        fakeDevice.opens.clear();
        const int descriptors = openDescriptorCount();
        HostStatus status;
        keeper().initializeWithPluginConfig(config.c_str(), &status);
        EXPECT_EQ(status.code, qverr_codeKeeperFailed);
        expectKeeperErrorData(status, kDeviceSource, "qverr_codeKeeperFailed");
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        expectErrnoLine(lines[0], LOG_ERR, line, ENODEV);
        EXPECT_TRUE(fakeDevice.opens.empty()) << ::testing::PrintToString(fakeDevice.opens);
        EXPECT_TRUE(fakeDevice.ioctls.empty());
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
};

// The four ways the issue names, each as "device", also kept open.
TEST_F(DeviceCheckTest, ConfiguredPathThatIsNoPtpClockIsRefusedWithoutAnyOpen) {
    PseudoTerminal terminal;
    ASSERT_FALSE(terminal.slave().empty()) << "no pseudo-terminal: " << strerror(errno);
    const DevNode ptp7("/dev/ptp7");
    ASSERT_EQ(mknod(ptp7.path().c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
    std::ofstream(installDir_ + "/clock.txt") << "not a clock\n";
    const std::string file = fs::canonical(installDir_ + "/clock.txt");
    const DevNode link("/dev/shm/qvt-clock");
    ASSERT_EQ(symlink(file.c_str(), link.path().c_str()), 0) << strerror(errno);
    const StandardInput input(installDir_ + "/stdin.txt");
    const std::string inputFile = fs::canonical(installDir_ + "/stdin.txt");
    const std::string tty = charDeviceOf(terminal.slave());

    const struct {
        const char* name;
        std::string path;
        std::string line;
    } cases[] = {
        {"pseudo-terminal", terminal.slave(),
         refusedAs(terminal.slave(), terminal.slave(),
                   "is the character device " + tty + ", which has no subsystem in sysfs, not a PTP clock")},
        {"/dev/null at /dev/ptp7", "/dev/ptp7",
         refusedAs("/dev/ptp7", "/dev/ptp7",
                   "is the character device 1:3 of subsystem class/mem, not a PTP clock")},
        {"/dev/shm link to a file", link.path(),
         refusedAs(link.path(), file, "is no character device, so no PTP clock")},
        {"/dev/stdin", "/dev/stdin",
         refusedAs("/dev/stdin", inputFile, "is no character device, so no PTP clock")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* more : {"", "\"keepDeviceOpen\":true", "\"phc2sysEnable\":true"}) {
            expectRefused(deviceConfig(c.path, more), c.line);
        }
        EXPECT_TRUE(hasNoChildren()) << "phc2sys started on a refused device";
    }
}

// The device that the interface lookup names is examined as a configured one.
TEST_F(DeviceCheckTest, LookedUpDeviceThatIsNoPtpClockIsRefusedWithoutAnyOpen) {
    const DevNode ptp7("/dev/ptp7");
    ASSERT_EQ(mknod(ptp7.path().c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
    expectRefused(configFor("qvta0"),
                  refusedAs("/dev/ptp7", "/dev/ptp7",
                            "is the character device 1:3 of subsystem class/mem, not a PTP clock"));
    EXPECT_EQ(qvtest_interpose.tsInfoCalls, 1);
}

// A kept device that went away is looked up again under the same rule: what stands at its path
// now is examined before it is opened.
TEST_F(DeviceCheckTest, KeptDeviceLookedUpAgainIsExaminedFirst) {
    for (const std::string& config : {deviceConfig("/dev/ptp7", "\"keepDeviceOpen\":true"),
                                      configFor("qvta0", "\"keepDeviceOpen\":true")}) {
        SCOPED_TRACE(config);
        useFakeDevice(7);
        initializeOnFakeDevice(config);
        ASSERT_EQ(fakeDevice.opens.size(), 1u);
        fakeDevice.lostErrno = ENODEV;
        fakeDevice.lostOpens = fakeDevice.opens.size();
        const DevNode ptp7("/dev/ptp7");
        ASSERT_EQ(mknod(ptp7.path().c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
        int64_t time = 0;
        HostStatus status;
        keeper().getTime(&time, &status);
        EXPECT_EQ(status.code, qverr_codeKeeperFailed);
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        expectErrnoLine(lines[0], LOG_WARNING, "PTP clock device lost, looking it up again. ", ENODEV);
        expectErrnoLine(lines[1], LOG_ERR,
                        refusedAs("/dev/ptp7", "/dev/ptp7",
                                  "is the character device 1:3 of subsystem class/mem, not a PTP clock"),
                        ENODEV);
        EXPECT_EQ(fakeDevice.opens.size(), 1u) << "the node that took the device's place was opened";
        keeper().finalize();
    }
}

// With the C library's open, a terminal that the keeper opened would become the controlling
// terminal of a host that has none (a daemon), whose hangup then ends it.
TEST_F(DeviceCheckTest, TerminalNeverBecomesTheHostsControllingTerminal) {
    PseudoTerminal terminal;
    ASSERT_FALSE(terminal.slave().empty()) << "no pseudo-terminal: " << strerror(errno);
    int result[2];
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        close(result[0]);
        // A new session has no controlling terminal; a daemon runs so.
        std::string outcome = setsid() < 0 ? "setsid failed" : "";
        restoreLibcCalls(keeper());
        const int descriptors = openDescriptorCount();
        HostStatus status;
        keeper().initializeWithPluginConfig(deviceConfig(terminal.slave()).c_str(), &status);
        if (outcome.empty()) {
            outcome = "status " + std::to_string(status.code) + ", controlling terminal " +
                      std::to_string(controllingTerminal()) + ", descriptors left " +
                      std::to_string(openDescriptorCount() - descriptors);
        }
        const ssize_t written = write(result[1], outcome.data(), outcome.size());
        _exit(written == static_cast<ssize_t>(outcome.size()) ? 0 : 1);
    }
    close(result[1]);
    const std::string outcome = qvtest::readToEnd(result[0]);
    close(result[0]);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(outcome, "status -1, controlling terminal 0, descriptors left 0");
    logs();
}

} // namespace
} // namespace nicclocktest
