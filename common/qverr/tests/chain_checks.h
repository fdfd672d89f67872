// Error-data chains over several heaps, shared by the randomised test and the fuzz target.
#ifndef QVERR_TESTS_CHAIN_CHECKS_H
#define QVERR_TESTS_CHAIN_CHECKS_H

#include <string>

#include "qverr/status.h"
#include "test_random.h"

namespace qverrtest {

// A record's invariants: jsonBuffer null exactly without capacity; otherwise text, NUL, zero
// bytes, "J" last, and the text one complete object.
std::string checkRecord(const qverr_StatusRecord& record);

// One case chosen by rng: a raised record on one of the heaps, a chain of appends (some growths
// refused) checked after every call against a model of the document, maybe handed on by copy or
// merge, then released; every buffer of the exact heap freed by its owner.
std::string runCase(qvtest::Rng& rng);

// Forgets the refusals and misuse seen so far and empties the exact heap's records.
void resetChainChecks();

} // namespace qverrtest

#endif
