// A relocation library whose entry point throws (reloc-throw fixture, found through the run path):
// the build is left undone and the next call of the table builds it afresh.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qverr/scoped_status.h"
#include "qvsysq/load_time.h"
#include "qvsysq/stdpath.h"
#include "qvsysq/stdpath_defaults.h"
#include "qvsysq/stdpath_table.h"
#include "test_support.h"

namespace {

std::string logPath;

class ThrowingRelocationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        logPath = "/tmp/qvsysq-relocthrow-" + std::to_string(getpid()) + ".log";
        unlink(logPath.c_str());
        setenv("QVTEST_RELOCATIONS_LOG", logPath.c_str(), 1);
    }
    void TearDown() override { unlink(logPath.c_str()); }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ThrowingRelocationEnvironment);

std::vector<std::string> offeredNames() {
    std::vector<std::string> names;
    std::ifstream log(logPath);
    for (std::string line; std::getline(log, line);)
        names.push_back(line);
    return names;
}

bool relocationLibraryIsLoaded() {
    void* handle = dlopen("libqvrelocations.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace

// One test: the table of the process is built once, so the steps must run in this order.
TEST(ThrowingRelocation, BuildLeftByAnExceptionIsDoneAgainByTheNextCall) {
    setenv("QVTEST_RELOCATION_THROW", "bindir", 1);
    // The load-time build lets nothing escape.
    qvsysq::buildTableAtLoad();
    EXPECT_FALSE(relocationLibraryIsLoaded());

    qverr::LocalStatus status;
    try {
        StdPathTable::instance(&status);
        ADD_FAILURE() << "instance returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "relocation of bindir failed");
    }
    EXPECT_EQ(status.code, 0);
    EXPECT_FALSE(relocationLibraryIsLoaded());
    EXPECT_THROW(qvsysq::get_sysconfdir(), std::runtime_error);

    unsetenv("QVTEST_RELOCATION_THROW");
    const StdPathTable& table = StdPathTable::instance(&status);
    EXPECT_EQ(status.code, 0);
    EXPECT_FALSE(relocationLibraryIsLoaded());
    // Nothing of the abandoned builds is left: each name once, with the last build's reply.
    ASSERT_EQ(table.count(), qvsysq::stdPathDefaultCount);
    std::vector<std::string> lastBuild;
    for (size_t i = 0; i < table.count(); ++i) {
        const std::string name = textOf(table.entry(i).name);
        EXPECT_EQ(name, qvsysq::stdPathDefaults[i].name);
        EXPECT_EQ(textOf(table.entry(i).value), "/relocated/" + name);
        lastBuild.push_back(name);
    }
    EXPECT_EQ(qvsysq::get_bindir(), "/relocated/bindir");

    // Three abandoned builds up to bindir, then one whole build, then none.
    std::vector<std::string> expected;
    for (int build = 0; build < 3; ++build)
        expected.insert(expected.end(), {"prefixdir", "execprefixdir", "bindir"});
    expected.insert(expected.end(), lastBuild.begin(), lastBuild.end());
    EXPECT_EQ(offeredNames(), expected);
}
