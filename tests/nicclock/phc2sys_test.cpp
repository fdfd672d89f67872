// The phc2sys child: started from the relocated time keepers directory with a fixed argument
// vector and the process environment, stopped and reaped by finalisation.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

    // finalize signals the child once with SIGKILL, reaps it, and leaves no child behind.
    void expectFinalizeStops(pid_t child) {
        qvtest_resetInterpose();
        keeper().finalize();
        ASSERT_EQ(qvtest_interpose.killCalls, 1);
        EXPECT_EQ(qvtest_interpose.killPid[0], child);
        EXPECT_EQ(qvtest_interpose.killSignal[0], SIGKILL);
        ASSERT_EQ(qvtest_interpose.waitCalls, 1);
        EXPECT_EQ(qvtest_interpose.waitPid[0], child);
        EXPECT_EQ(qvtest_interpose.waitStatusWanted[0], 0);
        EXPECT_EQ(qvtest_interpose.waitOptions[0], 0);
        EXPECT_TRUE(hasNoChildren()) << "a child is left, running or unreaped";
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)));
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
    expectFinalizeStops(child);
}

TEST_F(Phc2sysTest, SecondFinalizeSendsNothing) {
    const pid_t child = initializeWithPhc2sys("qvta0");
    ASSERT_NE(child, 0);
    expectFinalizeStops(child);
    qvtest_resetInterpose();
    keeper().finalize();
    EXPECT_EQ(qvtest_interpose.killCalls, 0);
    EXPECT_EQ(qvtest_interpose.waitCalls, 0);
}

TEST_F(Phc2sysTest, FinalizeWithoutChildSendsNothing) {
    initializeOnFakeDevice(configFor("qvta0"));
    keeper().finalize();
    EXPECT_EQ(qvtest_interpose.killCalls, 0);
    EXPECT_EQ(qvtest_interpose.waitCalls, 0);
    EXPECT_TRUE(hasNoChildren());
}

TEST_F(Phc2sysTest, EnableOtherThanTrueStartsNothing) {
    for (const char* value : {"\"true\"", "1", "false", "null", "{}"}) {
        SCOPED_TRACE(value);
        initializeOnFakeDevice(configFor("qvta0", std::string("\"phc2sysEnable\":") + value));
        EXPECT_TRUE(hasNoChildren());
    }
    keeper().finalize();
    EXPECT_EQ(qvtest_interpose.killCalls, 0);
}

TEST_F(Phc2sysTest, RepeatedInitialisationStopsTheEarlierChild) {
    const pid_t first = initializeWithPhc2sys("qvta0");
    ASSERT_NE(first, 0);
    ASSERT_EQ(waitForArguments(argumentsFile_), expectedArguments("qvta0"));
    std::filesystem::remove(argumentsFile_);

    qvtest_resetInterpose();
    qvtest_interpose.answerTsInfo = 1;
    initializeOnFakeDevice(configFor("qvta1", R"("phc2sysEnable":true)"));
    ASSERT_EQ(qvtest_interpose.killCalls, 1);
    EXPECT_EQ(qvtest_interpose.killPid[0], first);
    EXPECT_EQ(qvtest_interpose.killSignal[0], SIGKILL);
    ASSERT_EQ(qvtest_interpose.waitCalls, 1);
    EXPECT_EQ(qvtest_interpose.waitPid[0], first);

    const std::vector<pid_t> children = childPids();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_NE(children[0], first);
    EXPECT_EQ(waitForArguments(argumentsFile_), expectedArguments("qvta1"));
    expectFinalizeStops(children[0]);
}

TEST_F(Phc2sysTest, ReinitialisationWithoutPhc2sysLeavesTheChildToFinalize) {
    const pid_t child = initializeWithPhc2sys("qvta0");
    ASSERT_NE(child, 0);
    initializeOnFakeDevice(configFor("qvta0"));
    EXPECT_EQ(qvtest_interpose.killCalls, 0);
    EXPECT_EQ(childPids(), std::vector<pid_t>{child});
    expectFinalizeStops(child);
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
    keeper().finalize();
    EXPECT_EQ(qvtest_interpose.killCalls, 0);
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
    expectFinalizeStops(child);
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
    expectFinalizeStops(child);
}

} // namespace
} // namespace nicclocktest
