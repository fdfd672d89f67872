// qvtk verify: proves on a live system that a keeper moves its clock as it claims. It applies a
// short sequence of corrections and measures the clock's rate after each against
// CLOCK_MONOTONIC_RAW, which no correction reaches; steps the clock forward and back and measures
// where it landed. The keeper runs in a child process (keeper_child.h) and every clock it writes
// is in qvtk's custody (clock_custody.h), which puts back what the kernel held on every way out
// qvtk can catch.
#ifndef QVTK_VERIFY_H
#define QVTK_VERIFY_H

#include <stdint.h>

#include <vector>

#include "commands.h"
#include "output.h"
#include "qvkrmtk.h"

namespace qvtk {

// Defaults that fit a real machine: a PHC behind PCIe reads within a few microseconds, and the
// first step after a boot may land a few hundred microseconds late.
constexpr double verifyDefaultInterval = 2.0;          // s between the two ends of a rate measurement
constexpr double verifyDefaultRateTolerance = 500;     // ppb
constexpr int64_t verifyDefaultStepTolerance = 100000; // ns
constexpr long verifyDefaultReads = 16;                // bracketed reads at each end, the best kept

// One read of the keeper's clock between two reads of CLOCK_MONOTONIC_RAW.
struct RawSample {
    int64_t keeperTime; // ns on the keeper's clock
    int64_t raw;        // midpoint of the two CLOCK_MONOTONIC_RAW reads, ns
    int64_t window;     // second raw read - first, ns
};

// The sample with the smallest window among n; false (status raised) when a read failed. Every
// window goes to windows.
bool bestRawSample(qvkrmtk_GetTimeFn getTime, long n, qverr_StatusRecord* status, RawSample* best,
                   std::vector<int64_t>* windows);

// The keeper's clock rate relative to CLOCK_MONOTONIC_RAW between two samples, in ppb.
double rateBetween(const RawSample& first, const RawSample& second);

// The corrections verify applies, each within [min, max]: 0, +100000, -250000, 0.
std::vector<int32_t> verifyCorrections(int32_t min, int32_t max);

// Returns the exit status: 0 when every figure is within its tolerance.
int runVerify(const Options& options, Output& out);

} // namespace qvtk

#endif
