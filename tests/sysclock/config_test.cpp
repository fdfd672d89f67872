// The maximum correction from EtherCAT.json, read at every initialisation.
#include "sandbox.h"
#include "sysclock_fixture.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace sysclocktest {
namespace {

// The maximum in force in a freshly loaded plugin until a configuration file supplies another.
constexpr int32_t builtIn = 500000;

// read tells whether the file could be read, not whether it held a usable number: the quoted
// number leaves the maximum at 500000, yet the "Changing" line is expected, with that old value in
// it.
struct ConfigCase {
    const char* name;
    std::optional<std::string> text; // none: no file
    int32_t maximum;
    bool read; // "Changing ..." rather than "not found"
};

// About 2 MB of well-formed JSON with the member placed after the nesting. A parser that used
// stack for every level could run out of it here, and if the member were taken, the maximum would
// be 1000 and not the built-in value.
std::string deeplyNested() {
    const size_t depth = 1000000;
    return "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') +
           ",\"maxTKAdjustmentNsPerSecond\":1000}";
}

// Fractions are cut towards zero, so 250000.9 gives 250000 and -1.5 gives -1, not -2. A number
// outside int32 is dropped, not clamped: 2147483648 leaves 500000 in force. The text with a NUL
// inside is built with its length, 7 + 1 + 32 = 40 bytes, because std::string would otherwise stop
// at the NUL.
TEST_F(SysclockTest, MaximumComesFromTheTopLevelMember) {
    const ConfigCase cases[] = {
        {"no file", std::nullopt, builtIn, false},
        {"number", "{\"maxTKAdjustmentNsPerSecond\": 250000}", 250000, true},
        {"among other members", "{\"a\":[1,{\"b\":2}],\"maxTKAdjustmentNsPerSecond\":300000,\"c\":true}",
         300000, true},
        {"first of two", "{\"maxTKAdjustmentNsPerSecond\":1,\"maxTKAdjustmentNsPerSecond\":2}", 1, true},
        {"rest of the file ignored", "{\"maxTKAdjustmentNsPerSecond\":400000, broken", 400000, true},
        {"leading white space", " \n\t{\"maxTKAdjustmentNsPerSecond\":123}", 123, true},
        {"quoted number", "{\"maxTKAdjustmentNsPerSecond\":\"250000\"}", builtIn, true},
        {"fraction", "{\"maxTKAdjustmentNsPerSecond\":250000.9}", 250000, true},
        {"negative fraction", "{\"maxTKAdjustmentNsPerSecond\":-1.5}", -1, true},
        {"exponent", "{\"maxTKAdjustmentNsPerSecond\":2.5e5}", 250000, true},
        {"zero", "{\"maxTKAdjustmentNsPerSecond\":0}", 0, true},
        {"negative", "{\"maxTKAdjustmentNsPerSecond\":-5}", -5, true},
        {"largest int32", "{\"maxTKAdjustmentNsPerSecond\":2147483647}", 2147483647, true},
        {"smallest int32", "{\"maxTKAdjustmentNsPerSecond\":-2147483648}",
         std::numeric_limits<int32_t>::min(), true},
        {"above int32", "{\"maxTKAdjustmentNsPerSecond\":2147483648}", builtIn, true},
        {"far above int32", "{\"maxTKAdjustmentNsPerSecond\":30000000000}", builtIn, true},
        {"below int32", "{\"maxTKAdjustmentNsPerSecond\":-2147483649}", builtIn, true},
        {"float above int32", "{\"maxTKAdjustmentNsPerSecond\":1e20}", builtIn, true},
        {"empty file", "", builtIn, true},
        {"array", "[{\"maxTKAdjustmentNsPerSecond\":250000}]", builtIn, true},
        {"nested member", "{\"outer\":{\"maxTKAdjustmentNsPerSecond\":250000}}", builtIn, true},
        {"member missing", "{\"other\":250000}", builtIn, true},
        {"null", "{\"maxTKAdjustmentNsPerSecond\":null}", builtIn, true},
        {"NUL inside the file", std::string("{\"x\":1}\0{\"maxTKAdjustmentNsPerSecond\":1}", 40), builtIn,
         true},
        {"nested a million deep", deeplyNested(), builtIn, true},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A private instance per case: the maximum in force outlasts initialisations.
        keeper = qvtesthost::session().freshPlugin();
        // The fake clock is installed per plugin instance, and it has to be there before
        // initialize, which resets tick and frequency.
        fakeclock::install(*keeper);
        if (c.text) {
            writeEtherCatConfig(*c.text);
        } else {
            removeEtherCatConfig();
        }
        // Drops the lines logged so far, so that the comparison below sees those of this
        // initialisation only.
        logs();
        HostStatus status;
        keeper->initialize(&status);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), c.maximum);
        const std::string line = c.read ? changingLine(c.maximum) : notFoundLine(c.maximum);
        EXPECT_EQ(logs(), (std::vector<LogLine>{{LOG_INFO, line}}));
    }
}

// The limits expected for a configured maximum, and whether a correction passes both of them; the
// limits themselves are allowed.
struct AcceptCase {
    int32_t maximum;
    int32_t minimum;
    int32_t correction;
    bool accepted;
};

// The minimum is the negated maximum. A maximum of -5 therefore gives a minimum of 5, a range that
// holds nothing, and even 0 is refused. With 2147483647 the minimum is -2147483647, so INT32_MIN
// is refused by one.
TEST_F(SysclockTest, ConfiguredMaximumSetsBothLimits) {
    const AcceptCase cases[] = {
        {250000, -250000, 250000, true},
        {250000, -250000, -250000, true},
        {250000, -250000, 250001, false},
        {250000, -250000, -250001, false},
        {0, 0, 0, true},
        {0, 0, 1, false},
        {0, 0, -1, false},
        {-5, 5, 0, false},
        {-5, 5, -5, false},
        {-5, 5, 5, false},
        {2147483647, -2147483647, std::numeric_limits<int32_t>::max(), true},
        {2147483647, -2147483647, std::numeric_limits<int32_t>::min(), false},
        // The negation of INT32_MIN has no int32; the minimum saturates.
        {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0, false},
        {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
         std::numeric_limits<int32_t>::min(), false},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "maximum " << c.maximum << " correction " << c.correction);
        writeEtherCatConfig("{\"maxTKAdjustmentNsPerSecond\":" + std::to_string(c.maximum) + "}");
        initializeCleanly();
        EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), c.maximum);
        EXPECT_EQ(keeper->getMinCorrectionPerSecond(), c.minimum);
        // Initialisation calls adjtimex itself; without this the count below would include its
        // calls.
        fakeclock::state().adjtimexCalls.clear();
        HostStatus status;
        keeper->setCorrectionPerSecond(c.correction, &status);
        // A refused correction must fail before the kernel is asked, hence no adjtimex call at
        // all.
        EXPECT_EQ(status.code, c.accepted ? 0 : -52005);
        EXPECT_EQ(fakeclock::state().adjtimexCalls.size(), c.accepted ? 1u : 0u);
        // Discards what this case logged, so that no line is carried into the next one.
        logs();
    }
}

TEST_F(SysclockTest, FileIsReadInTheNewLayoutsTimeReferencesDirectory) {
    // The path is spelled out here, independently of the helper that writes the file, so the check
    // that it exists ties the maximum read below to this directory.
    const std::string expected = qvtesthost::session().root() + "/qv-kronel/timereferences/EtherCAT.json";
    writeEtherCatConfig("{\"maxTKAdjustmentNsPerSecond\": 250000}");
    ASSERT_TRUE(std::filesystem::exists(expected));
    initializeCleanly();
    EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), 250000);
}

// Neither a file without the member nor a missing file brings back the built-in 500000: both log
// lines must carry the 250000 of the first initialisation.
TEST_F(SysclockTest, ValueInForceOutlastsTheMemberAndTheFile) {
    writeEtherCatConfig("{\"maxTKAdjustmentNsPerSecond\": 250000}");
    initializeCleanly();
    // Edits between initialisations have no effect.
    writeEtherCatConfig("{\"maxTKAdjustmentNsPerSecond\": 100000}");
    EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), 250000);
    // This replaces the 100000 before any initialisation has read it, so that value never comes
    // into force.
    writeEtherCatConfig("{\"other\": 1}");
    HostStatus status;
    keeper->initialize(&status);
    EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), 250000);
    EXPECT_EQ(logs(), (std::vector<LogLine>{{LOG_INFO, changingLine(250000)}}));
    removeEtherCatConfig();
    keeper->initialize(&status);
    EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), 250000);
    EXPECT_EQ(logs(), (std::vector<LogLine>{{LOG_INFO, notFoundLine(250000)}}));
    EXPECT_EQ(status.code, 0);
}

// Streams whose size cannot be determined are treated like a file that cannot be read.
TEST_F(SysclockTest, UnsizableFileCountsAsNotFound) {
    // A directory takes the place of the file, so the path exists but there is no text to read.
    std::filesystem::create_directory(etherCatConfigPath());
    HostStatus status;
    keeper->initialize(&status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(logs(), (std::vector<LogLine>{{LOG_INFO, notFoundLine(builtIn)}}));
    // The directory has to go first, since mkfifo fails on a path that exists.
    removeEtherCatConfig();

    ASSERT_EQ(mkfifo(etherCatConfigPath().c_str(), 0600), 0);
    // A writer keeps the keeper's open from blocking; the FIFO cannot seek.
    const int writer = open(etherCatConfigPath().c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // The 32 bytes are the whole text without its terminating NUL. Its value of 1 would show up as
    // the maximum if the keeper read the FIFO after all.
    ASSERT_EQ(write(writer, "{\"maxTKAdjustmentNsPerSecond\":1}", 32), 32);
    keeper->initialize(&status);
    // Closed only after the initialisation, because a FIFO without a writer would block an
    // ordinary open for reading.
    close(writer);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), builtIn);
    EXPECT_EQ(logs(), (std::vector<LogLine>{{LOG_INFO, notFoundLine(builtIn)}}));
}

// A sparse file of 2^62 bytes: no allocator serves its buffer. With a 32-bit long its size
// cannot even be told, which counts as not found.
TEST_F(SysclockTest, BufferThatCannotBeAllocatedRaisesMemoryFull) {
    // A maximum other than the built-in one is put in force first, so that keeping the old value
    // can be told from falling back to 500000.
    writeEtherCatConfig("{\"maxTKAdjustmentNsPerSecond\": 250000}");
    initializeCleanly();
    // Lengthening the file leaves a hole, so the 2^62 bytes take up no disk space. truncate64
    // takes a 64-bit length even where off_t has 32 bits.
    ASSERT_EQ(truncate64(etherCatConfigPath().c_str(), INT64_C(1) << 62), 0) << std::strerror(errno);
    HostStatus status;
    keeper->initialize(&status);
    EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), 250000);
    if (sizeof(long) == 8) {
        EXPECT_EQ(status.code, -52000);
        EXPECT_EQ(status.jsonBuffer, nullptr);
        EXPECT_EQ(logs(), (std::vector<LogLine>{
                              {LOG_ERR, "memory allocation failed, unable to read ecat config file"}}));
    } else {
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(logs(), (std::vector<LogLine>{{LOG_INFO, notFoundLine(250000)}}));
    }
}

// Resetting the clock and reading the configuration are separate steps: a failure of the first
// does not skip the second, but its code is the one the status keeps.
TEST_F(SysclockTest, InitialisationKeepsTheFirstError) {
    fakeclock::state().adjtimexFailure = {-1, EPERM};
    writeEtherCatConfig("{\"maxTKAdjustmentNsPerSecond\": 250000}");
    HostStatus status;
    keeper->initialize(&status);
    EXPECT_EQ(status.code, -1);
    // The configuration step still ran.
    EXPECT_EQ(keeper->getMaxCorrectionPerSecond(), 250000);
    // Only with a 64-bit long can the size be told, and only then does the allocation fail and
    // supply a second error.
    if (sizeof(long) == 8) {
        ASSERT_EQ(truncate64(etherCatConfigPath().c_str(), INT64_C(1) << 62), 0);
        HostStatus both;
        keeper->initialize(&both);
        // adjtimex is still set to fail, so both steps fail now, and the -1 of the first must not
        // be replaced by the -52000 of the second.
        EXPECT_EQ(both.code, -1);
        // The second error shows in the log alone. Only the last line is compared, since the lines
        // of the earlier failures come before it.
        EXPECT_EQ(logs().back(),
                  (LogLine{LOG_ERR, "memory allocation failed, unable to read ecat config file"}));
    }
}

// Without locations (the existence test of the multiarch "qv-kronel" directory fails with ELOOP,
// which the locations model throws), loading still succeeds and the built-in maximum stands.
TEST_F(SysclockTest, LoadWithoutLocationsKeepsTheBuiltInMaximum) {
    const std::string loop = qvtesthost::session().root() + "/loop";
    // A symbolic link to itself: resolving any path through it ends in ELOOP.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    qvtesthost::setRelocations({{"multiarchlibdir", loop}});
    std::unique_ptr<qvtesthost::PluginHost> lost = qvtesthost::session().freshPlugin();
    // The plugin has been loaded by now, so the good directory is put back before the link is
    // removed and before the configuration is written.
    qvtesthost::setRelocations({{"multiarchlibdir", qvtesthost::session().root()}});
    std::filesystem::remove(loop);
    const std::vector<LogLine> loadLines = logs();
    ASSERT_EQ(loadLines.size(), 1u);
    EXPECT_EQ(loadLines[0].level, LOG_ERR);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(loadLines[0].text.rfind("unable to locate EtherCAT.json: ", 0), 0u) << loadLines[0].text;
    fakeclock::install(*lost);
    // The file now stands in the right place with a valid value, yet the not-found line is
    // expected below: the location is settled at loading and is not looked up again by initialize.
    writeEtherCatConfig("{\"maxTKAdjustmentNsPerSecond\": 250000}");
    HostStatus status;
    lost->initialize(&status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(lost->getMaxCorrectionPerSecond(), builtIn);
    EXPECT_EQ(logs(), (std::vector<LogLine>{{LOG_INFO, notFoundLine(builtIn)}}));
}

} // namespace
} // namespace sysclocktest
