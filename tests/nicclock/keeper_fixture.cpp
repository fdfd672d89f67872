/*
 * Gives the keeper tests their footing: a private installation with a freshly loaded keeper, and
 * the checks that read its results back. Loading builds the directory tree and its relocations
 * first, then clears the shared interpose record, then takes a new plugin; teardown finalizes that
 * plugin before clearing the record again. Tests steer the faked system answers through that same
 * record, and the process calls it collects are turned into readable text here. The remaining
 * helpers check error documents and log lines, and look through /proc for children and their
 * arguments.
 */
#include "keeper_fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "descriptor_text.h"
#include "raise_sites.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace nicclocktest {

namespace {

std::vector<std::string> splitAtNul(const std::string& bytes) {
    std::vector<std::string> parts;
    // A NUL ends a part rather than separating two, so "a\0\0b\0" gives "a", "" and "b" with no
    // empty part at the end. Bytes after the last NUL still form a part, as when a read was cut
    // short.
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        parts.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The file's bytes, or what could be read of them: processes under /proc may vanish mid-read.
std::string readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string bytes = qvtest::readToEnd(fd);
    close(fd);
    return bytes;
}

} // namespace

// Returns the path where phc2sys belongs even when the program is neither Fake nor Real and no
// link is made there. The base must be new for each call, since create_symlink throws when the
// link already exists.
std::string makeInstallation(const std::string& base, Phc2sysProgram program) {
    const fs::path keepers = fs::path(base) / "qv-kronel" / "timekeepers";
    fs::create_directories(keepers);
    fs::create_symlink(QV_PHC2SYS_GUARD, keepers / "phc2sys-guard");
    const fs::path phc2sys = keepers / "phc2sys";
    if (program == Phc2sysProgram::Fake) {
        fs::create_symlink(QV_FAKE_PHC2SYS, phc2sys);
    } else if (program == Phc2sysProgram::Real) {
        fs::create_symlink(QV_REAL_PHC2SYS, phc2sys);
    }
    // The guard's locks go to base/run/qv-kronel, which it makes: never the machine's own, which
    // another run of the tests beside this one would share.
    qvtesthost::setRelocations({{"multiarchlibdir", base}, {"runstatedir", base + "/run"}});
    return phc2sys.string();
}

// Must agree with the runstatedir that makeInstallation sets for the same base.
std::string lockDirOf(const std::string& base) {
    return base + "/run/qv-kronel";
}

void KeeperTest::loadKeeper(Phc2sysProgram program) {
    // Counts over the whole process, so a test that loads a second keeper gets another directory
    // and its links do not collide with the first one's.
    static int instance = 0;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    installDir_ = qvtesthost::session().root() + "/" + test->test_suite_name() + "." + test->name() + "." +
                  std::to_string(instance++);
    phc2sysPath_ = makeInstallation(installDir_, program);
    qvtest_resetInterpose();
    keeper_ = qvtesthost::session().freshPlugin();
    // Opens the process's log connection now, so that its descriptor is not taken mid-test.
    syslog(LOG_DEBUG, "nicclock test: keeper loaded");
    // Takes the lines logged while loading, so that a test's first look at the log shows only what
    // it caused itself.
    logs();
}

// Finalizing comes before the reset, so the keeper stops its child under the answers the test had
// set. The keeper may be absent if loading never got that far.
void KeeperTest::TearDown() {
    if (keeper_) {
        keeper_->finalize();
        keeper_.reset();
    }
    qvtest_resetInterpose();
    // A child left by a failed test must not outlive it.
    for (pid_t child : childPids()) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

void KeeperTest::useFakeDevice(int phcIndex) {
    installFakeDevice(keeper());
    qvtest_interpose.answerTsInfo = 1;
    qvtest_interpose.phcIndex = phcIndex;
}

// A failed assertion leaves only this function, not the calling test, and then the log lines stay
// untaken.
void KeeperTest::initializeOnFakeDevice(const std::string& config) {
    HostStatus status;
    keeper().initializeWithPluginConfig(config.c_str(), &status);
    ASSERT_EQ(status.code, 0) << status.document();
    logs();
}

// Nothing is escaped: the name must need no JSON escaping, and moreMembers must be finished JSON
// members without a leading comma. For qvta0 and "phc2sysEnable":true the result is
// {"interface":"qvta0","phc2sysEnable":true}.
std::string configFor(const std::string& name, const std::string& moreMembers) {
    return "{\"interface\":\"" + name + "\"" + (moreMembers.empty() ? "" : "," + moreMembers) + "}";
}

void expectKeeperErrorData(const HostStatus& status, const std::string& sourceFile,
                           const std::string& codeName) {
    const std::string document = status.document();
    // Must match the whole document, so member order and the lack of white space count too. The
    // file name may hold no quote or backslash, hence the captured text needs no unescaping.
    static const std::regex shape(
        R"re(\{"file":"([^"\\]*)","line":([0-9]+),"component":"nicclock","nicclock_debug":\{\}\})re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(document, match, shape)) << document;
    const std::string file = match[1];
    EXPECT_EQ(file, sourceFile);
    EXPECT_TRUE(file.size() >= sourceFile.size() &&
                file.compare(file.size() - sourceFile.size(), sourceFile.size(), sourceFile) == 0);
    // The line is where the compiler stands at a report of that code in the file.
    const qvtest::RaiseSite site =
        qvtest::raiseSiteAt(file, std::stoi(match[2]), {"NICCLOCK_REPORT", codeName}, "NICCLOCK_REPORT");
    EXPECT_FALSE(site.statement.empty()) << file << ":" << match[2] << " is no report of " << codeName;
    // Reserved once, for exactly the document, through the owner's reallocation function.
    EXPECT_EQ(status.reallocCalls, std::vector<uint32_t>{static_cast<uint32_t>(document.size() + 2)});
    EXPECT_TRUE(status.layoutIsValid());
    EXPECT_TRUE(status.bufferIsOurs());
}

std::string errnoText(int err) {
    return strerror(err);
}

// A negative err accepts any error number, but the quoted text must still be the one that belongs
// to the logged number.
void expectErrnoLine(const LogLine& line, int level, const std::string& prefix, int err) {
    EXPECT_EQ(line.level, level) << line.text;
    static const std::regex suffix(R"re(errno: (-?[0-9]+) "(.*)")re");
    // Fatal, because a line shorter than the prefix would make the substr below throw.
    ASSERT_EQ(line.text.compare(0, prefix.size(), prefix), 0) << line.text;
    const std::string rest = line.text.substr(prefix.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(rest, match, suffix)) << line.text;
    const int logged = std::stoi(match[1]);
    EXPECT_EQ(match[2].str(), errnoText(logged)) << line.text;
    if (err >= 0) {
        EXPECT_EQ(logged, err) << line.text;
    }
}

// Finds direct children only, including ended ones not yet reaped, which keep their /proc entry. A
// process that vanishes during the scan reads as empty and is skipped.
std::vector<pid_t> childPids() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = readFile(entry.path().string() + "/stat");
        // The command name stands in parentheses and may itself hold spaces or ")". From "42 (a)
        // b) S 7" the last ")" leaves "S 7": state S, parent 7.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == self) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

bool hasNoChildren() {
    siginfo_t info{};
    errno = 0;
    // WNOHANG makes a running child give 0 instead of blocking, and WNOWAIT leaves an ended one to
    // be reaped by whoever owns it. Only ECHILD means that there is no child at all.
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Gives an empty list if the file has not appeared after 20 seconds. Its existence alone ends the
// wait, so the writer must make it appear complete.
std::vector<std::string> waitForArguments(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return splitAtNul(readFile(path));
}

// Empty for a process that is gone, and also for one that has ended but is not yet reaped.
std::vector<std::string> processArguments(pid_t pid) {
    return splitAtNul(readFile("/proc/" + std::to_string(pid) + "/cmdline"));
}

namespace {

std::string signalName(int signal) {
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? name : std::to_string(signal);
}

std::string waitOptions(int options) {
    static const std::pair<int, const char*> flags[] = {{WEXITED, "WEXITED"},
                                                        {WSTOPPED, "WSTOPPED"},
                                                        {WCONTINUED, "WCONTINUED"},
                                                        {WNOHANG, "WNOHANG"},
                                                        {WNOWAIT, "WNOWAIT"}};
    std::string text;
    for (const auto& [flag, name] : flags) {
        if ((options & flag) != 0) {
            text += (text.empty() ? "" : "|") + std::string(name);
            // Named bits are cleared, so what remains is unknown and is printed as a number: 65
            // becomes "WNOHANG|64", while 0 stays "0".
            options &= ~flag;
        }
    }
    if (options != 0 || text.empty()) {
        text += (text.empty() ? "" : "|") + std::to_string(options);
    }
    return text;
}

std::string idTypeName(int idType) {
    switch (idType) {
    case P_ALL:
        return "P_ALL";
    case P_PID:
        return "P_PID";
    case P_PGID:
        return "P_PGID";
    case P_PIDFD:
        return "P_PIDFD";
    default:
        return std::to_string(idType);
    }
}

// Writes a call much as strace does, for instance "kill(42, TERM) = 0" or "waitid(P_PID, 42, null,
// WEXITED) = -1 ECHILD". The error is added only to a negative result, as it means nothing after a
// success.
std::string describe(const qvtest_ProcessCall& call) {
    const std::string target = std::to_string(call.target);
    const char* state = call.wantsState ? "status" : "null";
    std::string text;
    switch (call.kind) {
    case qvtest_kill:
        text = "kill(" + target + ", " + signalName(call.argument) + ")";
        break;
    case qvtest_waitpid:
        text = "waitpid(" + target + ", " + state + ", " + waitOptions(call.argument) + ")";
        break;
    case qvtest_waitid:
        text = "waitid(" + idTypeName(call.idType) + ", " + target + ", " +
               (call.wantsState ? "info" : "null") + ", " + waitOptions(call.argument) + ")";
        break;
    case qvtest_pidfdOpen:
        text = "pidfd_open(" + target + ", " + std::to_string(call.argument) + ")";
        break;
    case qvtest_pidfdSendSignal:
        text = "pidfd_send_signal(" + target + ", " + signalName(call.argument) + ", " +
               (call.wantsState ? "info" : "null") + ")";
        break;
    }
    text += " = " + std::to_string(call.result);
    if (call.result < 0) {
        const char* name = strerrorname_np(call.error);
        text += " " + (name != nullptr ? std::string(name) : std::to_string(call.error));
    }
    return text;
}

} // namespace

std::vector<std::string> processCalls() {
    std::vector<std::string> calls;
    // The counter runs on past the array's end, so it must be capped before it is used as an
    // index.
    const int recorded = std::min(qvtest_interpose.processCalls, QVTEST_MAX_RECORDED);
    for (int i = 0; i < recorded; ++i) {
        calls.push_back(describe(qvtest_interpose.process[i]));
    }
    if (qvtest_interpose.processCalls > recorded) {
        calls.push_back("... " + std::to_string(qvtest_interpose.processCalls - recorded) + " more");
    }
    return calls;
}

// Gives -1 if no successful pidfd_open for the pid was recorded. The search does not stop at the
// first match, so the latest descriptor wins when a pid was opened more than once.
int recordedPidfd(pid_t pid) {
    int pidfd = -1;
    const int recorded = std::min(qvtest_interpose.processCalls, QVTEST_MAX_RECORDED);
    for (int i = 0; i < recorded; ++i) {
        const qvtest_ProcessCall& call = qvtest_interpose.process[i];
        if (call.kind == qvtest_pidfdOpen && call.target == pid && call.result >= 0) {
            pidfd = call.result;
        }
    }
    return pidfd;
}

} // namespace nicclocktest
