// The phc2sys child: started from the relocated time keepers directory with a fixed argument
// vector and the process environment, held by a process descriptor, stopped and reaped through it
// by finalisation; a child that the host reaped itself is never signalled by its pid.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "keeper_fixture.h"
#include "sandbox.h"

namespace nicclocktest {
namespace {

std::vector<std::string> expectedArguments(const std::string& name) {
    return {"phc2sys", "-O",       "0",  "-l",     "4",  "-c", "CLOCK_REALTIME",
            "-F",      "0.000001", "-S", "0.0001", "-s", name};
}

class Phc2sysTest : public KeeperTest {
protected:
    void SetUp() override { start(Phc2sysProgram::Fake); }

    void start(Phc2sysProgram program) {
        loadKeeper(program);
        useFakeDevice(0);
        argumentsFile_ = installDir_ + "/phc2sys.argv";
        setenv("QVTEST_PHC2SYS_ARGV", argumentsFile_.c_str(), 1);
    }
    void TearDown() override {
        KeeperTest::TearDown();
        unsetenv("QVTEST_PHC2SYS_ARGV");
    }

    // The one child of the process, started by an initialisation that enabled phc2sys.
    pid_t initializeWithPhc2sys(const std::string& name) {
        initializeOnFakeDevice(configFor(name, R"("phc2sysEnable":true)"));
        const std::vector<pid_t> children = childPids();
        EXPECT_EQ(children.size(), 1u);
        return children.empty() ? 0 : children[0];
    }

    // The keeper holds the child by a close-on-exec process descriptor from the spawn on.
    int expectHeld(pid_t child) {
        const int pidfd = recordedPidfd(child);
        EXPECT_GE(pidfd, 0) << ::testing::PrintToString(processCalls());
        if (pidfd >= 0) {
            EXPECT_EQ(fcntl(pidfd, F_GETFD), FD_CLOEXEC);
            EXPECT_EQ(pidfdTarget(pidfd), child);
        }
        return pidfd;
    }

    // finalize kills the child once through its descriptor, reaps it through the same descriptor,
    // closes it, and leaves no child behind; no signal goes to a bare pid.
    void expectFinalizeStops(pid_t child, int pidfd) {
        qvtest_resetInterpose();
        keeper().finalize();
        const std::string fd = std::to_string(pidfd);
        EXPECT_EQ(processCalls(),
                  (std::vector<std::string>{"pidfd_send_signal(" + fd + ", KILL, null) = 0",
                                            "waitid(P_PIDFD, " + fd + ", info, WEXITED) = 0"}));
        errno = 0;
        EXPECT_EQ(fcntl(pidfd, F_GETFD), -1) << "the process descriptor is left open";
        EXPECT_EQ(errno, EBADF);
        EXPECT_TRUE(hasNoChildren()) << "a child is left, running or unreaped";
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)));
    }

    // The pid that the process descriptor names, from its fdinfo; -1 when it names none.
    static pid_t pidfdTarget(int pidfd) {
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
        std::string key;
        while (info >> key) {
            if (key == "Pid:") {
                pid_t pid = -1;
                info >> pid;
                return pid;
            }
        }
        return -1;
    }

    std::string argumentsFile_;
};

TEST_F(Phc2sysTest, StartsTheProgramWithTheExactArgumentsAndTheEnvironment) {
    const std::string name = "qvtabcdefghijklmn"; // 17 characters: phc2sys gets them all
    const pid_t child = initializeWithPhc2sys(name);
    ASSERT_NE(child, 0);
    // The fake found QVTEST_PHC2SYS_ARGV, so it received this process's environment.
    EXPECT_EQ(waitForArguments(argumentsFile_), expectedArguments(name));
    EXPECT_EQ(processArguments(child), expectedArguments(name));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe"),
              std::filesystem::canonical(QV_FAKE_PHC2SYS));
    EXPECT_STREQ(qvtest_interpose.lastName, name.substr(0, 15).c_str());
    EXPECT_TRUE(logs().empty());
    expectFinalizeStops(child, expectHeld(child));
}

TEST_F(Phc2sysTest, SecondFinalizeSendsNothing) {
    const pid_t child = initializeWithPhc2sys("qvta0");
    ASSERT_NE(child, 0);
    expectFinalizeStops(child, expectHeld(child));
    qvtest_resetInterpose();
    keeper().finalize();
    EXPECT_TRUE(processCalls().empty()) << ::testing::PrintToString(processCalls());
}

TEST_F(Phc2sysTest, FinalizeWithoutChildSendsNothing) {
    initializeOnFakeDevice(configFor("qvta0"));
    EXPECT_TRUE(processCalls().empty()) << ::testing::PrintToString(processCalls());
    keeper().finalize();
    EXPECT_TRUE(processCalls().empty()) << ::testing::PrintToString(processCalls());
    EXPECT_TRUE(hasNoChildren());
}

TEST_F(Phc2sysTest, EnableOtherThanTrueStartsNothing) {
    for (const char* value : {"\"true\"", "1", "false", "null", "{}"}) {
        SCOPED_TRACE(value);
        initializeOnFakeDevice(configFor("qvta0", std::string("\"phc2sysEnable\":") + value));
        EXPECT_TRUE(hasNoChildren());
    }
    qvtest_resetInterpose();
    keeper().finalize();
    EXPECT_TRUE(processCalls().empty()) << ::testing::PrintToString(processCalls());
}

TEST_F(Phc2sysTest, RepeatedInitialisationStopsTheEarlierChild) {
    const pid_t first = initializeWithPhc2sys("qvta0");
    ASSERT_NE(first, 0);
    ASSERT_EQ(waitForArguments(argumentsFile_), expectedArguments("qvta0"));
    std::filesystem::remove(argumentsFile_);

    const std::string firstFd = std::to_string(expectHeld(first));

    qvtest_resetInterpose();
    qvtest_interpose.answerTsInfo = 1;
    initializeOnFakeDevice(configFor("qvta1", R"("phc2sysEnable":true)"));
    const std::vector<pid_t> children = childPids();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_NE(children[0], first);
    const std::vector<std::string> calls = processCalls();
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "pidfd_send_signal(" + firstFd + ", KILL, null) = 0");
    EXPECT_EQ(calls[1], "waitid(P_PIDFD, " + firstFd + ", info, WEXITED) = 0");
    // The new child's descriptor may reuse the number of the closed one.
    EXPECT_EQ(calls[2].rfind("pidfd_open(" + std::to_string(children[0]) + ", 0) = ", 0), 0u) << calls[2];

    EXPECT_EQ(waitForArguments(argumentsFile_), expectedArguments("qvta1"));
    expectFinalizeStops(children[0], expectHeld(children[0]));
}

TEST_F(Phc2sysTest, ReinitialisationWithoutPhc2sysLeavesTheChildToFinalize) {
    const pid_t child = initializeWithPhc2sys("qvta0");
    ASSERT_NE(child, 0);
    const int pidfd = expectHeld(child);
    qvtest_resetInterpose();
    qvtest_interpose.answerTsInfo = 1;
    initializeOnFakeDevice(configFor("qvta0"));
    EXPECT_TRUE(processCalls().empty()) << ::testing::PrintToString(processCalls());
    EXPECT_EQ(childPids(), std::vector<pid_t>{child});
    expectFinalizeStops(child, pidfd);
}

TEST_F(Phc2sysTest, MissingProgramIsLoggedAndInitialisationSucceeds) {
    KeeperTest::TearDown();
    start(Phc2sysProgram::None);
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("qvta0", R"("phc2sysEnable":true)").c_str(), &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.jsonBuffer, nullptr);
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (LogLine{LOG_ERR, "Unable to spawn phc2sys errno: 2 \"" + errnoText(ENOENT) + "\""}));
    EXPECT_TRUE(hasNoChildren());
    qvtest_resetInterpose();
    keeper().finalize();
    EXPECT_TRUE(processCalls().empty()) << ::testing::PrintToString(processCalls());
}

// A spawn whose preparation fails is not made: a child would inherit the host's descriptors and
// signal state.
TEST_F(Phc2sysTest, FailedSpawnPreparationIsLoggedAndStartsNothing) {
    for (int* failing : {&qvtest_interpose.closefromError, &qvtest_interpose.spawnattrInitError}) {
        SCOPED_TRACE(failing == &qvtest_interpose.closefromError ? "closefrom" : "spawnattr_init");
        useFakeDevice(0);
        *failing = ENOMEM;
        HostStatus status;
        keeper().initializeWithPluginConfig(configFor("qvta0", R"("phc2sysEnable":true)").c_str(), &status);
        *failing = 0;
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(logs(), (std::vector<LogLine>{
                              {LOG_ERR, "Unable to spawn phc2sys errno: 12 \"" + errnoText(ENOMEM) + "\""}}));
        EXPECT_TRUE(hasNoChildren());
        qvtest_resetInterpose();
        keeper().finalize();
        EXPECT_TRUE(processCalls().empty()) << ::testing::PrintToString(processCalls());
    }
}

// A host that reaps every child itself (a SIGCHLD handler waiting for any child) took the ended
// child: its pid may name any process now, so the keeper must not signal it. With a process
// descriptor the signal reaches no one; without one (a kernel without pidfd_open) the pid is used
// only while it is still an unreaped child of this process. Either way the keeper says so and
// goes on.
TEST_F(Phc2sysTest, ChildReapedByTheHostIsNotSignalledByItsPid) {
    for (const bool pidfdAvailable : {true, false}) {
        SCOPED_TRACE(pidfdAvailable ? "pidfd_open works" : "pidfd_open fails with ENOSYS");
        useFakeDevice(0);
        qvtest_interpose.pidfdOpenErrno = pidfdAvailable ? 0 : ENOSYS;
        HostStatus status;
        keeper().initializeWithPluginConfig(configFor("qvta0", R"("phc2sysEnable":true)").c_str(), &status);
        ASSERT_EQ(status.code, 0);
        const std::vector<pid_t> children = childPids();
        ASSERT_EQ(children.size(), 1u);
        const pid_t child = children[0];
        const int pidfd = recordedPidfd(child);
        std::vector<LogLine> lines = logs();
        if (pidfdAvailable) {
            ASSERT_GE(pidfd, 0);
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        } else {
            ASSERT_EQ(lines.size(), 1u);
            expectErrnoLine(lines[0], LOG_WARNING, "Unable to hold phc2sys. pidfd_open() failed. ", ENOSYS);
        }

        ASSERT_EQ(::kill(child, SIGTERM), 0);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        qvtest_resetInterpose();
        keeper().finalize();
        lines = logs();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        if (pidfdAvailable) {
            EXPECT_EQ(processCalls(), std::vector<std::string>{"pidfd_send_signal(" + std::to_string(pidfd) +
                                                               ", KILL, null) = -1 ESRCH"});
            expectErrnoLine(lines[0], LOG_WARNING, "Unable to stop phc2sys. pidfd_send_signal() failed. ",
                            ESRCH);
            errno = 0;
            EXPECT_EQ(fcntl(pidfd, F_GETFD), -1) << "the process descriptor is left open";
            EXPECT_EQ(errno, EBADF);
        } else {
            EXPECT_EQ(processCalls(),
                      std::vector<std::string>{"waitid(P_PID, " + std::to_string(child) +
                                               ", info, WEXITED|WNOHANG|WNOWAIT) = -1 ECHILD"});
            expectErrnoLine(lines[0], LOG_WARNING, "Unable to stop phc2sys. waitid() failed. ", ECHILD);
        }
    }
}

// Without a process descriptor an unreaped child is still this process's own: it is killed by its
// pid when it runs, only reaped when it has ended. A child that had already gone when the keeper
// asked for its descriptor is forgotten.
TEST_F(Phc2sysTest, WithoutPidfdOnlyAnUnreapedChildIsStoppedByItsPid) {
    struct Case {
        const char* name;
        int pidfdOpenErrno;
        bool endsAtOnce;
    };
    for (const Case& c :
         {Case{"running, ENOSYS", ENOSYS, false}, Case{"running, EMFILE", EMFILE, false},
          Case{"ended unreaped, ENOSYS", ENOSYS, true}, Case{"gone at the spawn", ESRCH, false}}) {
        SCOPED_TRACE(c.name);
        useFakeDevice(0);
        qvtest_interpose.pidfdOpenErrno = c.pidfdOpenErrno;
        if (c.endsAtOnce) {
            setenv("QVTEST_PHC2SYS_EXIT", "1", 1);
        }
        HostStatus status;
        keeper().initializeWithPluginConfig(configFor("qvta0", R"("phc2sysEnable":true)").c_str(), &status);
        unsetenv("QVTEST_PHC2SYS_EXIT");
        ASSERT_EQ(status.code, 0);
        const std::vector<pid_t> children = childPids();
        ASSERT_EQ(children.size(), 1u);
        const pid_t child = children[0];
        const std::vector<LogLine> lines = logs();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        expectErrnoLine(lines[0], LOG_WARNING, "Unable to hold phc2sys. pidfd_open() failed. ",
                        c.pidfdOpenErrno);
        if (c.endsAtOnce) {
            siginfo_t info{};
            ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
        }

        qvtest_resetInterpose();
        keeper().finalize();
        const std::string pid = std::to_string(child);
        const std::string check = "waitid(P_PID, " + pid + ", info, WEXITED|WNOHANG|WNOWAIT) = ";
        const std::string reap = "waitpid(" + pid + ", null, 0) = " + pid;
        if (c.pidfdOpenErrno == ESRCH) {
            EXPECT_TRUE(processCalls().empty()) << ::testing::PrintToString(processCalls());
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        } else if (c.endsAtOnce) {
            EXPECT_EQ(processCalls(), (std::vector<std::string>{check + "0", reap}));
        } else {
            EXPECT_EQ(processCalls(),
                      (std::vector<std::string>{check + "0", "kill(" + pid + ", KILL) = 0", reap}));
        }
        EXPECT_TRUE(hasNoChildren());
        EXPECT_TRUE(logs().empty());
        qvtest_resetInterpose();
    }
}

// The program path is fixed when the keeper is loaded: a program that appears later is not found.
TEST_F(Phc2sysTest, ProgramPathIsTheTimeKeepersDirectoryOfTheLoad) {
    KeeperTest::TearDown();
    start(Phc2sysProgram::None);
    const std::string loadedPath = phc2sysPath_;
    // Relocate elsewhere; the loaded keeper keeps the path of its load.
    makeInstallation(installDir_ + "/elsewhere", Phc2sysProgram::None);
    std::filesystem::create_symlink(QV_FAKE_PHC2SYS, loadedPath);
    const pid_t child = initializeWithPhc2sys("qvta0");
    ASSERT_NE(child, 0);
    EXPECT_EQ(waitForArguments(argumentsFile_), expectedArguments("qvta0"));
    EXPECT_EQ(loadedPath, installDir_ + "/qv-kronel/timekeepers/phc2sys");
    expectFinalizeStops(child, expectHeld(child));
}

// A file-system error in the locations model while the keeper loads (here a symlink loop where the
// installation directory is looked for) must not escape into the daemon's dlopen: it is logged,
// and without a program path phc2sys simply cannot be started.
TEST_F(Phc2sysTest, LocationsErrorAtLoadIsLoggedAndLeavesNoProgram) {
    KeeperTest::TearDown();
    const std::string base = qvtesthost::session().root() + "/looping-installation";
    std::filesystem::create_directories(base);
    std::filesystem::create_symlink(base + "/qv-kronel", base + "/qv-kronel");
    qvtesthost::setRelocations({{"multiarchlibdir", base}});
    keeper_ = qvtesthost::session().freshPlugin();
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_ERR);
    EXPECT_EQ(lines[0].text.rfind("Unable to locate phc2sys: ", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("qv-kronel"), std::string::npos) << lines[0].text;

    useFakeDevice(0);
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("qvta0", R"("phc2sysEnable":true)").c_str(), &status);
    EXPECT_EQ(status.code, 0);
    const std::vector<LogLine> spawn = logs();
    ASSERT_EQ(spawn.size(), 1u);
    EXPECT_EQ(spawn[0], (LogLine{LOG_ERR, "Unable to spawn phc2sys errno: 2 \"" + errnoText(ENOENT) + "\""}));
    EXPECT_TRUE(hasNoChildren());
}

// linuxptp's own phc2sys, started the same way. Without CAP_SYS_TIME it cannot touch the clock; on
// an interface without a hardware clock it says so in the log and exits, and finalize reaps it.
TEST_F(Phc2sysTest, RealPhc2sysRunsAndIsReaped) {
    ASSERT_TRUE(qvtesthost::clockCapabilityDropped());
    ASSERT_TRUE(std::filesystem::exists(QV_REAL_PHC2SYS)) << "linuxptp is not installed";
    KeeperTest::TearDown();
    start(Phc2sysProgram::Real);
    // Its complaints on standard error go to a file instead of the test's output.
    const std::string errors = installDir_ + "/phc2sys.stderr";
    const int savedStderr = dup(STDERR_FILENO);
    const int errorFile = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(errorFile, 0);
    dup2(errorFile, STDERR_FILENO);
    // Not initializeWithPhc2sys: draining the log after the call could swallow phc2sys's line.
    HostStatus status;
    keeper().initializeWithPluginConfig(configFor("lo", R"("phc2sysEnable":true)").c_str(), &status);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    close(errorFile);
    ASSERT_EQ(status.code, 0) << status.document();
    const std::vector<pid_t> children = childPids();
    ASSERT_EQ(children.size(), 1u);
    const pid_t child = children[0];

    // phc2sys itself queries lo, finds no clock and logs it through the sandbox's /dev/log.
    bool reported = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reported && std::chrono::steady_clock::now() < deadline) {
        for (const qvtesthost::SyslogRecord& record : qvtesthost::session().syslog().takeRecords()) {
            const std::string tail = "interface lo does not have a PHC";
            reported =
                reported || (record.ident == "phc2sys" && record.level() == LOG_ERR &&
                             record.text.size() >= tail.size() &&
                             record.text.compare(record.text.size() - tail.size(), tail.size(), tail) == 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(reported) << "phc2sys did not run with -s lo";
    // Running or ended on its own, it is unreaped and still the keeper's to stop.
    expectFinalizeStops(child, expectHeld(child));
}

} // namespace
} // namespace nicclocktest
