// Allocation failures of the table, its build and the relocation step. The core allocates through
// the non-throwing array new; this binary replaces it by one that can be told to fail once.
// The reloc-table fixture is found through the run path, so a skipped relocation step shows as an
// empty call log.
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "qverr/exception.h"
#include "qverr/scoped_status.h"
#include "qvsysq/relocation.h"
#include "qvsysq/stdpath.h"
#include "qvsysq/stdpath_build.h"
#include "qvsysq/stdpath_table.h"
#include "relocation_env.h"
#include "test_support.h"

namespace {

// Allocations that succeed before the one that fails; -1 for none failing.
int allocationsBeforeFailure = -1;

} // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        return nullptr;
    }
    if (allocationsBeforeFailure > 0) {
        --allocationsBeforeFailure;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

qvtest::RelocationEnvironment* const environment =
    qvtest::addRelocationEnvironment("nomem", {{"QVTEST_RELOCATIONS", "bindir=/opt/bin"}});

// Fails the allocation after the next count ones, unless the scope ends first. Memory is there
// again after the failure, so whatever is skipped is skipped because of the status.
struct FailingAllocation {
    explicit FailingAllocation(int count) { allocationsBeforeFailure = count; }
    ~FailingAllocation() { allocationsBeforeFailure = -1; }
};

const std::regex memoryFull(
    R"(\{"error_constant":"qvapalerr_memoryFull","file":"common/qvhtl/err/Allocator\.h","line":\d+,)"
    R"("component":"unittest"\})");

std::vector<std::string> offered;

int recordingEntry(const char* name, char*, int) {
    offered.push_back(name);
    return 0;
}

} // namespace

// Runs first: it needs the process's first call of the table.
TEST(StdPathMemoryFull, BuildOutOfMemoryFailsEveryLaterQueryAndSkipsRelocation) {
    qverr::LocalStatus status;
    const StdPathTable* table;
    {
        // The defaults refer to the program's text: their one allocation is the entry array.
        const FailingAllocation failing(0);
        table = &qvsysq::stdPathTable(&status);
    }
    EXPECT_EQ(status.code, qvapalerr_memoryFull);
    EXPECT_TRUE(std::regex_match(documentOf(status), memoryFull)) << documentOf(status);
    // No default is added, and the relocation step is skipped.
    EXPECT_EQ(table->count(), 0u);
    std::ifstream log(environment->logPath());
    EXPECT_FALSE(log.is_open()) << "the relocation library was called";

    try {
        qvsysq::get_bindir();
        ADD_FAILURE() << "query returned";
    } catch (const qverr::Exception& error) {
        EXPECT_EQ(error.status().code, qvapalerr_memoryFull);
        EXPECT_EQ(std::string(error.what()), documentOf(status));
    }
}

TEST(StdPathMemoryFull, FailedGrowthKeepsTheEntries) {
    StdPathTable table;
    qverr::LocalStatus status;
    for (int i = 0; i < 8; ++i) {
        table.add(("dir" + std::to_string(i)).c_str(), ("/path" + std::to_string(i)).c_str(), &status);
    }
    ASSERT_EQ(table.capacity(), 8u);
    {
        const FailingAllocation failing(2); // the ninth name and value, not the larger array
        table.add("dir8", "/path8", &status);
    }
    EXPECT_EQ(status.code, qvapalerr_memoryFull);
    EXPECT_TRUE(std::regex_match(documentOf(status), memoryFull)) << documentOf(status);
    ASSERT_EQ(table.count(), 8u);
    EXPECT_EQ(table.capacity(), 8u);
    for (size_t i = 0; i < table.count(); ++i) {
        EXPECT_EQ(textOf(table.entry(i).name), "dir" + std::to_string(i));
        EXPECT_EQ(textOf(table.entry(i).value), "/path" + std::to_string(i));
    }
}

TEST(StdPathMemoryFull, ReplyBufferThatCannotBeAllocatedStopsTheOffers) {
    StdPathTable table;
    qverr::LocalStatus status;
    qvsysq::addDefaults(table, &status);
    offered.clear();
    {
        const FailingAllocation failing(2); // the reply buffers of the first two names
        qvsysq::relocateAll(table, recordingEntry, &status);
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"prefixdir", "execprefixdir"}));
    EXPECT_EQ(status.code, qvapalerr_memoryFull);
    // The platform layer's details as the bridge carries them back: no "error_constant".
    const std::regex expected(R"(\{"file":"common/qvapal/protons/cppNewDelete/memoryAllocation\.cpp",)"
                              R"("line":\d+,"component":"unittest"\})");
    EXPECT_TRUE(std::regex_match(documentOf(status), expected)) << documentOf(status);
    EXPECT_EQ(table.count(), 19u);
}
