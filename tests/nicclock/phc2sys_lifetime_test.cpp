// No phc2sys outlives its host, and none runs beside another on the same interface: hosts that are
// child processes of the test start the fake phc2sys through the keeper and die by SIGKILL, as a
// crash, an OOM kill or a service manager's time-out ends a daemon. The test is the subreaper of
// everything they leave, so an orphaned phc2sys comes back to it and its end is seen and timed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "descriptor_text.h"
#include "keeper_fixture.h"

namespace nicclocktest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string withPhc2sys = configFor("qvta0", R"("phc2sysEnable":true)");

// How the host starts phc2sys: from its main thread, or from a thread that has ended since (a
// parent-death signal would follow that thread and kill phc2sys with it).
enum class Starter { MainThread, EndedThread };

// A host process: initialises the keeper with withPhc2sys, writes "<code> <child pid>" to the
// test, then waits to be killed.
struct Host {
    pid_t pid = 0;
    pid_t child = 0; // what the keeper started: the guard, phc2sys once it has taken the lock
};

Host startHost(qvtesthost::PluginHost& keeper, Starter starter) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return Host{};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        HostStatus status;
        const auto initialise = [&] { keeper.initializeWithPluginConfig(withPhc2sys.c_str(), &status); };
        if (starter == Starter::EndedThread) {
            std::thread(initialise).join();
        } else {
            initialise();
        }
        const std::vector<pid_t> children = childPids();
        const std::string text =
            std::to_string(status.code) + " " + std::to_string(children.size() == 1 ? children[0] : 0);
        if (write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            close(report[1]);
            for (;;) {
                pause();
            }
        }
        _exit(1);
    }
    close(report[1]);
    Host host;
    host.pid = pid;
    if (pid > 0) {
        std::istringstream words(qvtest::readToEnd(report[0]));
        int code = -1;
        words >> code >> host.child;
        if (code != 0) {
            host.child = 0;
        }
    }
    close(report[0]);
    return host;
}

// The path of a process's program, empty once it has gone (or is a zombie).
std::string programOf(pid_t pid) {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : exe.string();
}

// The processes below this one (orphans included, as their subreaper) that run the fake phc2sys.
std::vector<pid_t> runningFakes() {
    std::map<pid_t, pid_t> parents;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end between the listing and the read (the read then fails with ESRCH,
        // which a file stream throws): what could not be read is a process gone.
        const int stat = open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (stat == -1) {
            continue;
        }
        const std::string text = qvtest::readToEnd(stat);
        close(stat);
        const size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (state != "Z") {
            parents[static_cast<pid_t>(std::stol(name))] = parent;
        }
    }
    const std::string fake = fs::canonical(QV_FAKE_PHC2SYS).string();
    std::vector<pid_t> fakes;
    for (const auto& [pid, parent] : parents) {
        pid_t above = parent;
        while (above > 1 && above != getpid() && parents.count(above) != 0) {
            above = parents[above];
        }
        if (above == getpid() && programOf(pid) == fake) {
            fakes.push_back(pid);
        }
    }
    return fakes;
}

// Waits up to limit for pid, a child of this process (by birth or as its subreaper), to end;
// gives its wait status, or -1 when it still runs.
int waitForEnd(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status;
}

// Waits up to limit until pid runs the fake phc2sys.
bool waitForFake(pid_t pid, std::chrono::milliseconds limit) {
    const std::string fake = fs::canonical(QV_FAKE_PHC2SYS).string();
    const auto deadline = Clock::now() + limit;
    while (programOf(pid) != fake) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void killHost(const Host& host) {
    kill(host.pid, SIGKILL);
    waitpid(host.pid, nullptr, 0);
}

class Phc2sysLifetimeTest : public KeeperTest {
protected:
    void SetUp() override {
        KeeperTest::SetUp();
        useFakeDevice(0);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << strerror(errno);
    }
    void TearDown() override {
        KeeperTest::TearDown();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

// SIGKILL of the host, whichever thread started phc2sys: the kernel kills phc2sys at once.
TEST_F(Phc2sysLifetimeTest, Phc2sysEndsWithinASecondOfItsHostsSigkill) {
    for (const Starter starter : {Starter::MainThread, Starter::EndedThread}) {
        SCOPED_TRACE(starter == Starter::MainThread ? "main thread" : "ended thread");
        const Host host = startHost(keeper(), starter);
        ASSERT_GT(host.pid, 0);
        ASSERT_GT(host.child, 0) << "the host started no phc2sys";
        ASSERT_TRUE(waitForFake(host.child, std::chrono::seconds(20)));
        // Still running once its starting thread has gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(runningFakes(), std::vector<pid_t>{host.child});

        kill(host.pid, SIGKILL);
        ASSERT_EQ(waitpid(host.pid, nullptr, 0), host.pid);
        const auto killed = Clock::now();
        const int status = waitForEnd(host.child, std::chrono::seconds(1));
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "phc2sys outlived its host by " << after.count() << " ms, status " << status;
        EXPECT_TRUE(runningFakes().empty());
        logs();
    }
}

// A host started again while the phc2sys of the one before still runs (the crash's SIGKILL not
// yet done, or the other host alive) starts its own only once that one has gone: never two.
TEST_F(Phc2sysLifetimeTest, HostStartedAgainNeverRunsTwoPhc2sysOnOneInterface) {
    const Host first = startHost(keeper(), Starter::MainThread);
    ASSERT_GT(first.child, 0);
    ASSERT_TRUE(waitForFake(first.child, std::chrono::seconds(20)));
    logs();

    const Host second = startHost(keeper(), Starter::MainThread);
    ASSERT_GT(second.child, 0);
    // The second one waits, and says for which process and lock.
    const auto waiting = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < waiting) {
        EXPECT_EQ(runningFakes(), std::vector<pid_t>{first.child});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string lock = lockDirOf(installDir_) + "/phc2sys-qvta0.lock";
    bool said = false;
    for (const qvtesthost::SyslogRecord& record : qvtesthost::session().syslog().takeRecords()) {
        said = said || (record.ident == "phc2sys-guard" && record.level() == LOG_WARNING &&
                        record.text.rfind("phc2sys waits for pid " + std::to_string(first.child) +
                                              ", which holds " + lock + ". errno: ",
                                          0) == 0);
    }
    EXPECT_TRUE(said) << "no waiting line of the second host's guard";

    killHost(first);
    EXPECT_NE(waitForEnd(first.child, std::chrono::seconds(1)), -1) << "the first phc2sys outlived its host";
    EXPECT_TRUE(waitForFake(second.child, std::chrono::seconds(1)))
        << "the second host's phc2sys did not start";
    EXPECT_EQ(runningFakes(), std::vector<pid_t>{second.child});

    killHost(second);
    EXPECT_NE(waitForEnd(second.child, std::chrono::seconds(1)), -1);
    EXPECT_TRUE(runningFakes().empty());
}

// The guard alone, started as the keeper starts it but with what it must not accept at
// descriptor 3 or at the lock: it never becomes phc2sys then.
TEST_F(Phc2sysLifetimeTest, GuardStartsNothingWithoutALiveHostOrItsLock) {
    const std::string argumentsFile = installDir_ + "/phc2sys.argv";
    const std::string blocker = installDir_ + "/not-a-directory";
    std::ofstream(blocker) << "a file\n";
    enum Watch { WriterGone, Closed, WriteEnd, Open };
    const struct {
        const char* name;
        Watch watch;
        std::string lock;
        int exitStatus;
        std::string line; // the guard's log line up to "errno: ", empty for none
        int err;
    } cases[] = {
        {"host gone before the guard ran", WriterGone, lockDirOf(installDir_) + "/phc2sys-x.lock", 0, "", 0},
        {"no descriptor 3", Closed, lockDirOf(installDir_) + "/phc2sys-x.lock", 2,
         "Unable to guard phc2sys: descriptor 3 is not the read end of a pipe. ", EBADF},
        {"the write end at 3", WriteEnd, lockDirOf(installDir_) + "/phc2sys-x.lock", 2,
         "Unable to guard phc2sys: descriptor 3 is not the read end of a pipe. ", EBADF},
        {"lock that cannot be made", Open, blocker + "/phc2sys-x.lock", 1,
         "Unable to lock " + blocker + "/phc2sys-x.lock for phc2sys. ", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(argumentsFile);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        const pid_t guard = fork();
        ASSERT_GE(guard, 0);
        if (guard == 0) {
            if (c.watch == WriterGone || c.watch == Open) {
                dup2(ends[0], 3);
            } else if (c.watch == WriteEnd) {
                dup2(ends[1], 3);
            } else {
                close(3);
            }
            if (c.watch == WriterGone) {
                close(ends[1]);
            }
            setenv("QVTEST_PHC2SYS_ARGV", argumentsFile.c_str(), 1);
            execl(QV_PHC2SYS_GUARD, "phc2sys-guard", c.lock.c_str(), QV_FAKE_PHC2SYS, "phc2sys", "-s", "x",
                  static_cast<char*>(nullptr));
            _exit(126);
        }
        close(ends[0]);
        // Only the "host" (this process) holds the write end; without it the host has gone.
        if (c.watch != Open) {
            close(ends[1]);
        }
        const int status = waitForEnd(guard, std::chrono::seconds(20));
        if (c.watch == Open) {
            close(ends[1]);
        }
        if (status == -1) {
            kill(guard, SIGKILL);
            waitpid(guard, nullptr, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus) << "status " << status;
        EXPECT_FALSE(fs::exists(argumentsFile)) << "phc2sys ran";
        const std::vector<LogLine> lines = logs();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        } else {
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            expectErrnoLine(lines[0], LOG_ERR, c.line, c.err);
        }
    }
}

} // namespace
} // namespace nicclocktest
