// Hostile EtherCAT.json: whatever the file holds, or whatever stands at its path, initialisation
// ends with one line (the info line naming the maximum in force), a defined maximum, an untouched
// status and no descriptor left open. The randomised cases use fixed seeds; QV_RANDOM_ITERATIONS
// multiplies their count for long runs under the sanitizers.
#include "open_descriptors.h"
#include "sysclock_fixture.h"
#include "test_random.h"
#include "test_text.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace sysclocktest {
namespace {

namespace fs = std::filesystem;

constexpr int32_t builtIn = 500000;
const std::string kMember = "maxTKAdjustmentNsPerSecond";

using qvtest::openDescriptorCount;

std::string memberText(const std::string& value) {
    return "{\"" + kMember + "\":" + value + "}";
}

enum class Expect { Read, NotFound };

class HostileConfigTest : public SysclockTest {
protected:
    void SetUp() override {
        SysclockTest::SetUp();
        // The process's log connection opens with its first line; open it now, so that it does not
        // count as a descriptor the keeper left behind.
        syslog(LOG_DEBUG, "sysclock hostile test: log connection");
        logs();
    }

    // One initialisation with a fresh status. Returns the maximum in force afterwards.
    int32_t initializeExpecting(Expect expect) {
        fakeclock::state().adjtimexCalls.clear();
        const int descriptors = openDescriptorCount();
        HostStatus status;
        keeper->initialize(&status);
        const int32_t maximum = keeper->getMaxCorrectionPerSecond();
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(status.jsonBuffer, nullptr);
        EXPECT_TRUE(status.reallocCalls.empty());
        EXPECT_EQ(keeper->getMinCorrectionPerSecond(), maximum == std::numeric_limits<int32_t>::min()
                                                           ? std::numeric_limits<int32_t>::max()
                                                           : -maximum);
        const std::string line = expect == Expect::Read ? changingLine(maximum) : notFoundLine(maximum);
        EXPECT_EQ(logs(), (std::vector<LogLine>{{LOG_INFO, line}}));
        EXPECT_EQ(openDescriptorCount(), descriptors) << "descriptor left open";
        return maximum;
    }

    // Initialises on text, which must give expected.
    void expectMaximumFrom(const std::string& text, int32_t expected) {
        SCOPED_TRACE(qvtest::printable(text));
        writeEtherCatConfig(text);
        EXPECT_EQ(initializeExpecting(Expect::Read), expected);
    }

    // Puts a known maximum in force.
    void establishMaximum(int32_t maximum) {
        writeEtherCatConfig(memberText(std::to_string(maximum)));
        ASSERT_EQ(initializeExpecting(Expect::Read), maximum);
    }
};

TEST_F(HostileConfigTest, RandomBytesChangeTheMaximumOnlyThroughTheMember) {
    const size_t iterations = qvtest::iterations(2000);
    const std::string openers[] = {"", "{", "{\"", "{\"" + kMember + "\":", " \n{\"a\":"};
    for (size_t i = 0; i < iterations && !HasFailure(); ++i) {
        qvtest::Rng rng(qvtest::caseSeed(20240601, i));
        std::string text = openers[rng.below(std::size(openers))];
        for (size_t length = rng.below(600); length > 0; --length) {
            text += rng.byte();
        }
        SCOPED_TRACE(testing::Message() << "iteration " << i << ": " << qvtest::printable(text));
        writeEtherCatConfig(text);
        const int32_t before = keeper->getMaxCorrectionPerSecond();
        const int32_t after = initializeExpecting(Expect::Read);
        // Only the member's own name can change the maximum (no escape spells it by chance).
        if (text.find(kMember) == std::string::npos) {
            EXPECT_EQ(after, before);
        }
    }
}

// Byte flips, writes, insertions, deletions, duplicated and cut spans of files that hold the member.
const char fileBytes[] = "{}[]\":,.-+eE0123456789 \t\n\\u\0tfn";
const qvtest::Mutations fileMutations{std::string(fileBytes, sizeof fileBytes - 1), 50, 4, 16};

TEST_F(HostileConfigTest, MutatedFilesGiveADefinedMaximum) {
    const std::string seeds[] = {
        memberText("250000"),
        "{\"a\":1,\"" + kMember + "\": 123456,\"b\":[true,false,null]}",
        "{\"name\":\"EtherCAT \\u00e9\\\"x\\\"\",\"nested\":{\"" + kMember + "\":1},\"" + kMember + "\":-42}",
        " {\"list\":[1,2.5,-3e4,{\"k\":\"v\"}],\"" + kMember + "\":2.5e5}\n",
        "{\"" + kMember + "\":2147483647,\"tail\":\"\\ud83d\\ude00\"}",
    };
    const size_t iterations = qvtest::iterations(3000);
    size_t changes = 0;
    for (size_t i = 0; i < iterations && !HasFailure(); ++i) {
        qvtest::Rng rng(qvtest::caseSeed(77, i));
        const std::string text = qvtest::mutateText(seeds[rng.below(std::size(seeds))], rng, fileMutations);
        SCOPED_TRACE(testing::Message() << "iteration " << i << ": " << qvtest::printable(text));
        writeEtherCatConfig(text);
        const int32_t before = keeper->getMaxCorrectionPerSecond();
        const int32_t after = initializeExpecting(Expect::Read);
        if (text.find(kMember) == std::string::npos) {
            EXPECT_EQ(after, before);
        }
        changes += after != before;
    }
    // Most mutants still parse up to the member: the values reached the keeper.
    EXPECT_GT(changes, iterations / 10);
}

TEST_F(HostileConfigTest, NulByteEndsTheText) {
    const std::string nul(1, '\0');
    const struct {
        std::string text;
        int32_t maximum;
    } cases[] = {
        {nul + memberText("1"), builtIn},
        {"{\"" + kMember + "\":25" + nul + "0000}", 25},
        {"{\"" + kMember + "\":" + nul + "250000}", builtIn},
        {"{\"maxTK" + nul + "AdjustmentNsPerSecond\":1}", builtIn},
        {"{\"" + kMember + "\":-" + nul + "1}", builtIn},
        {memberText("250000") + nul + "garbage" + nul, 250000},
        {"{\"a\":\"x" + nul + "\",\"" + kMember + "\":1}", builtIn},
        {std::string(4096, '\0'), builtIn},
    };
    for (const auto& c : cases) {
        establishMaximum(builtIn);
        expectMaximumFrom(c.text, c.maximum);
    }
}

// A thread that, unless told to stop within the grace time, opens the FIFO for writing: that
// releases a reader blocked in open, so that a blocking keeper fails the test instead of hanging.
class FifoWatchdog {
public:
    explicit FifoWatchdog(const std::string& path) : thread_([this, path] { run(path); }) {}
    ~FifoWatchdog() { stop(); }

    // True when the writer had to be opened, that is the keeper was still blocked.
    bool stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return released_;
    }

private:
    void run(const std::string& path) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
            return;
        }
        lock.unlock();
        int writer = -1;
        // Succeeds once a reader has the FIFO open, also one still waiting in open.
        while ((writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::lock_guard<std::mutex> check(mutex_);
            if (done_) {
                return;
            }
        }
        released_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(writer);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool released_ = false;
    std::thread thread_;
};

struct HostilePath {
    const char* name;
    std::function<void(const std::string& path)> make;
};

int bindSocketAt(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || path.size() >= sizeof address.sun_path ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "socket at " << path << ": " << std::strerror(errno);
    }
    return fd;
}

// The keeper's file is only opened for reading; everything else at its path counts as no file.
TEST_F(HostileConfigTest, PathsThatHoldNoReadableFileCountAsNotFound) {
    const std::string parent = fs::path(etherCatConfigPath()).parent_path().string();
    const std::string buildDirectory = fs::path(QV_PLUGIN_PATH).parent_path().string();
    const HostilePath paths[] = {
        {"a directory", [](const std::string& path) { fs::create_directory(path); }},
        // Directories of disk file systems may report a huge end position (ext4: LLONG_MAX).
        {"a symlink to the build directory",
         [&](const std::string& path) { fs::create_directory_symlink(buildDirectory, path); }},
        {"a symlink to /", [](const std::string& path) { fs::create_directory_symlink("/", path); }},
        {"a dangling symlink", [](const std::string& path) { fs::create_symlink(path + ".missing", path); }},
        {"a symlink loop", [](const std::string& path) { fs::create_symlink(path, path); }},
        {"a two-link symlink loop",
         [](const std::string& path) {
             fs::create_symlink(path + ".other", path);
             fs::create_symlink(path, path + ".other");
         }},
        {"a socket", [](const std::string& path) { close(bindSocketAt(path)); }},
    };
    for (const HostilePath& hostile : paths) {
        SCOPED_TRACE(hostile.name);
        establishMaximum(250000);
        removeEtherCatConfig();
        hostile.make(etherCatConfigPath());
        EXPECT_EQ(initializeExpecting(Expect::NotFound), 250000);
        removeEtherCatConfig();
        fs::remove(etherCatConfigPath() + ".other");
    }

    {
        // Reads without end, but its end position is 0: nothing is read, the value in force stands.
        SCOPED_TRACE("a symlink to /dev/zero");
        establishMaximum(250000);
        removeEtherCatConfig();
        fs::create_symlink("/dev/zero", etherCatConfigPath());
        EXPECT_EQ(initializeExpecting(Expect::Read), 250000);
        removeEtherCatConfig();
    }

    SCOPED_TRACE("the parent is a file");
    establishMaximum(250000);
    removeEtherCatConfig();
    fs::remove_all(parent);
    std::ofstream(parent) << memberText("1");
    EXPECT_EQ(initializeExpecting(Expect::NotFound), 250000);
    fs::remove(parent);
    fs::create_directory(parent);
}

// Opening a FIFO for reading waits for a writer; the daemon's initialisation must not.
TEST_F(HostileConfigTest, FifoWithoutWriterDoesNotBlock) {
    establishMaximum(250000);
    removeEtherCatConfig();
    ASSERT_EQ(mkfifo(etherCatConfigPath().c_str(), 0600), 0) << std::strerror(errno);
    FifoWatchdog watchdog(etherCatConfigPath());
    EXPECT_EQ(initializeExpecting(Expect::NotFound), 250000);
    EXPECT_FALSE(watchdog.stop()) << "open of the FIFO blocked until a writer came";
}

TEST_F(HostileConfigTest, FifoWithAWriterThatSendsNothingDoesNotBlock) {
    establishMaximum(250000);
    removeEtherCatConfig();
    ASSERT_EQ(mkfifo(etherCatConfigPath().c_str(), 0600), 0) << std::strerror(errno);
    // Both ends held open, nothing written: a read would wait for data forever.
    const int holder = open(etherCatConfigPath().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    FifoWatchdog watchdog(etherCatConfigPath());
    EXPECT_EQ(initializeExpecting(Expect::NotFound), 250000);
    EXPECT_FALSE(watchdog.stop());
    close(holder);
}

TEST_F(HostileConfigTest, NumbersOfAMillionDigitsConvertOrKeepTheMaximum) {
    const size_t digits = 1000000;
    const struct {
        const char* name;
        std::string value;
        int32_t maximum;
    } cases[] = {
        {"integer far above int32", std::string(digits, '9'), builtIn},
        {"integer far below int32", "-" + std::string(digits, '7'), builtIn},
        {"leading zeros", std::string(digits, '0') + "250000", 250000},
        {"negative leading zeros", "-" + std::string(digits, '0') + "42", -42},
        {"long fraction", "250000." + std::string(digits, '4'), 250000},
        {"long fraction that rounds up", "249999." + std::string(digits, '9'), 250000},
        {"long mantissa scaled back", "1" + std::string(digits, '0') + "e-" + std::to_string(digits), 1},
        {"huge exponent", "1e" + std::string(digits, '9'), builtIn},
        {"tiny exponent", "1e-" + std::string(digits, '9'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        establishMaximum(builtIn);
        expectMaximumFrom(memberText(c.value), c.maximum);
    }
}

TEST_F(HostileConfigTest, FiftyMegabytesOfWhiteSpaceBeforeTheObject) {
    std::string text;
    text.reserve(50 * 1024 * 1024 + 64);
    const char blanks[] = {' ', '\t', '\r', '\n'};
    for (size_t i = 0; i < 50 * 1024 * 1024; ++i) {
        text += blanks[i * 7 % 4];
    }
    text += memberText("123457");
    expectMaximumFrom(text, 123457);
    // The same white space with nothing behind it.
    text.resize(50 * 1024 * 1024);
    expectMaximumFrom(text, 123457);
}

TEST_F(HostileConfigTest, MemberAtTheEndOfAMegabyteObject) {
    const size_t megabyte = 1024 * 1024;
    std::string manyMembers = "{";
    for (int i = 0; manyMembers.size() < megabyte; ++i) {
        manyMembers += "\"m" + std::to_string(i) + "\":[" + std::to_string(i) + ",\"v\\n\",{\"x\":null}],";
    }
    const std::string longString = "{\"s\":\"" + std::string(megabyte, 'a') + "\\\"\",";
    const std::string longKey = "{\"" + std::string(megabyte, 'k') + "\":true,";
    // Members nested a hundred deep, well within what the reader descends into.
    const std::string deepValue = std::string(100, '[') + "1" + std::string(100, ']');
    std::string deepMembers = "{";
    for (int i = 0; deepMembers.size() < megabyte; ++i) {
        deepMembers += "\"d" + std::to_string(i) + "\":" + deepValue + ",";
    }

    expectMaximumFrom(manyMembers + "\"" + kMember + "\":111111}", 111111);
    expectMaximumFrom(longString + "\"" + kMember + "\":222222}", 222222);
    expectMaximumFrom(longKey + "\"" + kMember + "\":333333}", 333333);
    expectMaximumFrom(deepMembers + "\"" + kMember + "\":444444}", 444444);
}

} // namespace
} // namespace sysclocktest
