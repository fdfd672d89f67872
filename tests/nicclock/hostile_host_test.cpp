// Hosts that a daemon may well be, which the keeper must neither harm nor crash: one that reaps
// every child itself, so that the pid of an ended phc2sys can come to name an unrelated process;
// one whose descriptors, blocked signals and ignored signals phc2sys must not inherit; and one
// whose status record has no reallocation function.
//
// The pid reuse runs in a private pid namespace, whose next pid it sets through
// /proc/sys/kernel/ns_last_pid: both need root (CAP_SYS_ADMIN), as the sandbox of every test here
// does.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "descriptor_text.h"
#include "keeper_fixture.h"

namespace nicclocktest {
namespace {

const std::string withPhc2sys = configFor("qvta0", R"("phc2sysEnable":true)");

// The fake phc2sys's report: each line's first word and the rest of the line.
std::map<std::string, std::string> waitForReport(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::map<std::string, std::string> report;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const size_t space = line.find_first_of(" \t");
        const size_t value = line.find_first_not_of(" \t", space);
        report[line.substr(0, space)] = value == std::string::npos ? "" : line.substr(value);
    }
    return report;
}

std::set<int> numbers(const std::string& text) {
    std::set<int> found;
    std::istringstream words(text);
    int number = 0;
    while (words >> number) {
        found.insert(number);
    }
    return found;
}

class HostileHostTest : public KeeperTest {
protected:
    void SetUp() override {
        KeeperTest::SetUp();
        useFakeDevice(0);
        reportFile_ = installDir_ + "/phc2sys.report";
        setenv("QVTEST_PHC2SYS_REPORT", reportFile_.c_str(), 1);
    }
    void TearDown() override {
        KeeperTest::TearDown();
        unsetenv("QVTEST_PHC2SYS_REPORT");
    }

    std::string reportFile_;
};

TEST_F(HostileHostTest, Phc2sysInheritsNoDescriptorBlockedSignalOrIgnoredSignalOfTheHost) {
    // A daemon's descriptors without close-on-exec (a listening socket, its log file), the signals
    // that it reads from a signalfd blocked, and a signal it ignores.
    const int extra = open("/dev/null", O_RDONLY);
    ASSERT_GE(extra, 0);
    const int high = dup2(extra, 200);
    ASSERT_EQ(high, 200);
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore = {};
    struct sigaction previousHangup = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &previousHangup), 0);
    std::set<int> standard;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            standard.insert(fd);
        }
    }

    HostStatus status;
    keeper().initializeWithPluginConfig(withPhc2sys.c_str(), &status);
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGHUP, &previousHangup, nullptr);
    close(high);
    close(extra);
    ASSERT_EQ(status.code, 0) << status.document();
    const std::vector<LogLine> lines = logs();
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);

    std::map<std::string, std::string> report = waitForReport(reportFile_);
    ASSERT_EQ(report.count("fds"), 1u) << "phc2sys gave no report";
    // Beyond the standard three only its guard's two: the pipe that ties it to the host and the
    // lock of its interface.
    std::set<int> expected = standard;
    expected.insert({3, 4});
    EXPECT_EQ(numbers(report["fds"]), expected) << report["fds"];
    const std::string fds = "/proc/" + report["pid"] + "/fd/";
    EXPECT_EQ(std::filesystem::read_symlink(fds + "4"), lockDirOf(installDir_) + "/phc2sys-qvta0.lock");
    const std::string pipe = std::filesystem::read_symlink(fds + "3");
    EXPECT_EQ(pipe.rfind("pipe:[", 0), 0u) << pipe;
    EXPECT_EQ(report["SigBlk:"], "0000000000000000");
    EXPECT_EQ(report["SigIgn:"], "0000000000000000");
}

// How the host takes its children.
enum class Reaping {
    Handler, // a SIGCHLD handler that waits for any child
    Ignored, // SIGCHLD ignored, so the kernel reaps every child
};

// What makes the keeper stop the child it started.
enum class Stop { Finalize, Reinitialise };

struct ReuseCase {
    const char* name;
    Reaping reaping;
    Stop stop;
    int pidfdOpenErrno; // 0: the keeper holds the child by a process descriptor
};

volatile sig_atomic_t childrenReaped = 0;

void reapEveryChild(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
        ++childrenReaped;
    }
    errno = saved;
}

std::string errnoSuffix(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

bool send(int fd, const std::string& text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The host, first process of a new pid namespace: starts phc2sys through the keeper, ends it as an
// operator would and reaps it, has the outer process start an unrelated process under the same pid,
// then lets the keeper stop its child. Gives "survived" when the unrelated process still answers,
// otherwise what went wrong.
std::string runHost(qvtesthost::PluginHost& keeper, const ReuseCase& c, const std::string& reportFile,
                    int request, int ping, int pong) {
    struct sigaction reaping = {};
    sigemptyset(&reaping.sa_mask);
    // Without SA_RESTART, so that the keeper's own waits are interrupted as well.
    reaping.sa_handler = c.reaping == Reaping::Handler ? reapEveryChild : SIG_IGN;
    reaping.sa_flags = SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &reaping, nullptr) != 0) {
        return errnoSuffix("sigaction");
    }
    qvtest_interpose.pidfdOpenErrno = c.pidfdOpenErrno;

    HostStatus status;
    keeper.initializeWithPluginConfig(withPhc2sys.c_str(), &status);
    if (status.code != 0) {
        return "initialisation failed: " + status.document();
    }
    const pid_t child = static_cast<pid_t>(atoi(waitForReport(reportFile)["pid"].c_str()));
    if (child <= 0) {
        return "phc2sys gave no report";
    }
    if (::kill(child, SIGTERM) != 0) {
        return errnoSuffix("kill");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(::kill(child, 0) == -1 && errno == ESRCH)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return "phc2sys was not reaped by the host";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The next process of the namespace gets the pid that phc2sys had. A pid that the kernel
    // reaped for an ignoring host is free a moment after it stops naming a process, so a process
    // that got another pid is sent away and the next one tried.
    char byte = 'v';
    pid_t unrelated = 0;
    for (int attempt = 0; attempt < 100 && unrelated != child; ++attempt) {
        if (attempt > 0) {
            byte = 'q';
            if (write(ping, &byte, 1) != 1) {
                return errnoSuffix("write");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
        lastPid << child - 1 << std::flush;
        if (!lastPid) {
            return errnoSuffix("ns_last_pid");
        }
        lastPid.close();
        byte = 'v';
        if (write(request, &byte, 1) != 1 || read(pong, &unrelated, sizeof unrelated) != sizeof unrelated) {
            return "no unrelated process was started";
        }
    }
    if (unrelated != child) {
        return "the unrelated process got pid " + std::to_string(unrelated) + ", not " +
               std::to_string(child);
    }

    if (c.stop == Stop::Finalize) {
        keeper.finalize();
    } else {
        HostStatus again;
        keeper.initializeWithPluginConfig(withPhc2sys.c_str(), &again);
        if (again.code != 0) {
            return "second initialisation failed: " + again.document();
        }
    }
    // A killed process has closed its end: the read sees the end of the pipe.
    byte = 'p';
    if (write(ping, &byte, 1) != 1 || read(pong, &byte, 1) != 1) {
        return "the unrelated process that took phc2sys's pid was killed";
    }
    return "survived";
}

// The outer process: makes the pid namespace, whose first process is the host, and starts the
// unrelated process when the host asks, as its own child, so that it is no child of the host.
int runOutside(qvtesthost::PluginHost& keeper, const ReuseCase& c, const std::string& reportFile,
               int result) {
    int request[2];
    int ping[2];
    int pong[2];
    if (pipe2(request, O_CLOEXEC) != 0 || pipe2(ping, O_CLOEXEC) != 0 || pipe2(pong, O_CLOEXEC) != 0) {
        return 2;
    }
    if (unshare(CLONE_NEWPID) != 0) {
        send(result, errnoSuffix("unshare(CLONE_NEWPID), which needs root"));
        return 3;
    }
    const pid_t host = fork();
    if (host == 0) {
        close(request[0]);
        close(ping[0]);
        close(pong[1]);
        _exit(send(result, runHost(keeper, c, reportFile, request[1], ping[1], pong[0])) ? 0 : 4);
    }
    close(result);
    close(request[1]);
    close(ping[1]);
    close(pong[0]);
    char byte = 0;
    // One process per request; the one before was sent away and is reaped first, so that its
    // pid is free again.
    pid_t previous = 0;
    while (host > 0 && read(request[0], &byte, 1) == 1) {
        if (previous > 0) {
            waitpid(previous, nullptr, 0);
        }
        previous = fork();
        if (previous == 0) {
            // Says its pid, then echoes every byte until the host hangs up or sends it away.
            const pid_t self = getpid();
            if (write(pong[1], &self, sizeof self) == sizeof self) {
                while (read(ping[0], &byte, 1) == 1 && byte != 'q' && write(pong[1], &byte, 1) == 1) {
                }
            }
            _exit(0);
        }
    }
    close(request[0]);
    close(ping[0]);
    close(pong[1]);
    if (host < 0) {
        return 5;
    }
    // The host's end kills the unrelated process, and completes only once that one is reaped.
    int status = 0;
    int hostStatus = -1;
    for (pid_t ended = 0; (ended = waitpid(-1, &status, 0)) > 0;) {
        if (ended == host) {
            hostStatus = status;
        }
    }
    if (hostStatus == -1) {
        return 5;
    }
    return WIFEXITED(hostStatus) ? WEXITSTATUS(hostStatus) : 128 + WTERMSIG(hostStatus);
}

// phc2sys ends early (an operator's kill; a wrong interface does the same) and the host reaps it, so the
// pid that the keeper remembers is free; it is then forced onto an unrelated process, not even a
// child of the host. Stopping phc2sys afterwards, at finalisation or at the next initialisation,
// must leave that process alone and say that phc2sys had already gone.
TEST_F(HostileHostTest, PidReusedAfterTheHostReapedPhc2sysIsNeverSignalled) {
    const ReuseCase cases[] = {
        {"handler, finalize", Reaping::Handler, Stop::Finalize, 0},
        {"handler, reinitialise", Reaping::Handler, Stop::Reinitialise, 0},
        {"ignored, finalize", Reaping::Ignored, Stop::Finalize, 0},
        {"ignored, reinitialise", Reaping::Ignored, Stop::Reinitialise, 0},
        {"handler, finalize, no pidfd_open", Reaping::Handler, Stop::Finalize, ENOSYS},
        {"ignored, reinitialise, no pidfd_open", Reaping::Ignored, Stop::Reinitialise, ENOSYS},
    };
    for (const ReuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(reportFile_);
        int result[2];
        ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
        const pid_t outside = fork();
        ASSERT_GE(outside, 0);
        if (outside == 0) {
            close(result[0]);
            _exit(runOutside(keeper(), c, reportFile_, result[1]));
        }
        close(result[1]);
        const std::string outcome = qvtest::readToEnd(result[0]);
        close(result[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(outside, &status, 0), outside);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(outcome, "survived");

        const std::string stop = "Unable to stop phc2sys. ";
        int warnings = 0;
        for (const LogLine& line : logs()) {
            if (line.text.rfind(stop, 0) != 0) {
                continue;
            }
            ++warnings;
            if (c.pidfdOpenErrno == 0) {
                expectErrnoLine(line, LOG_WARNING, stop + "pidfd_send_signal() failed. ", ESRCH);
            } else {
                expectErrnoLine(line, LOG_WARNING, stop + "waitid() failed. ", ECHILD);
            }
        }
        EXPECT_EQ(warnings, 1);
    }
}

// The contract asks for a reallocation function; a host that passes a zero-initialised record
// still gets its code, and no error data, since the keeper has no room to write it.
TEST_F(HostileHostTest, StatusRecordWithoutReallocationFunctionGetsTheCodeAlone) {
    struct Case {
        const char* name;
        std::function<void(qverr_StatusRecord*)> call;
        int32_t code;
    };
    const Case cases[] = {
        {"initialize", [this](qverr_StatusRecord* s) { keeper().initialize(s); }, qverr_codeKeeperFailed},
        {"no interface", [this](qverr_StatusRecord* s) { keeper().initializeWithPluginConfig("{}", s); },
         qverr_codeKeeperFailed},
        {"no hardware clock",
         [this](qverr_StatusRecord* s) {
             qvtest_interpose.phcIndex = -1;
             keeper().initializeWithPluginConfig(configFor("qvta0").c_str(), s);
             qvtest_interpose.phcIndex = 0;
         },
         qverr_codeNoPhc},
        {"device read fails",
         [this](qverr_StatusRecord* s) {
             fakeDevice.openAnswer = OpenAnswer::Fail;
             int64_t time = 0;
             keeper().getTime(&time, s);
             fakeDevice.openAnswer = OpenAnswer::DevNull;
         },
         qverr_codeKeeperFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qverr_StatusRecord status;
        memset(&status, 0, sizeof status);
        c.call(&status);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.capacity, 0u);
        EXPECT_EQ(status.jsonBuffer, nullptr);
        EXPECT_EQ(status.reallocJson, nullptr);
        logs();
    }
}

} // namespace
} // namespace nicclocktest
