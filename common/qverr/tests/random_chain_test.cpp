// Randomised chains of error-data appends, with the default reallocation, with a heap of exact
// sizes that refuses above a random limit, and with a reallocation that fails at a random call.
// After every call the document must parse, hold exactly the members appended before the first
// failure, and the record keep its invariants. The seeds are fixed; QV_RANDOM_ITERATIONS
// multiplies the number of chains for longer runs.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "chain_checks.h"
#include "foreign_heap.h"
#include "test_random.h"

namespace {

using qverr_test::ForeignHeap;

class RandomErrorData : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override { qverrtest::resetChainChecks(); }
    void TearDown() override {
        EXPECT_EQ(ForeignHeap::liveBuffers(), 0u);
        EXPECT_TRUE(ForeignHeap::misuse().empty());
    }
};

// Run as shards, side by side (qvtest::shardCases).
constexpr size_t kShards = 4;
INSTANTIATE_TEST_SUITE_P(Shard, RandomErrorData, ::testing::Range<size_t>(0, kShards));

TEST_P(RandomErrorData, ChainsKeepAValidDocumentOfWhatFitted) {
    const uint64_t seed = 0x71766572720001;
    const qvtest::Cases cases = qvtest::shardCases(qvtest::iterations(3000), GetParam(), kShards);
    for (size_t index = cases.first; index < cases.end; ++index) {
        qvtest::Rng rng(qvtest::caseSeed(seed, index));
        qverrtest::resetChainChecks();
        const std::string problem = qverrtest::runCase(rng);
        if (!problem.empty()) {
            ADD_FAILURE() << "case " << index << ": " << problem;
            break;
        }
    }
}

} // namespace
