// Ratios that hold on a busy machine: a subject and its reference are timed in alternating
// batches within one benchmark, never against a figure taken once, elsewhere, earlier. Each round
// times a batch of the subject, a batch of the reference and a second batch of the reference, in
// an order that cycles through all six permutations, so that a drift of the machine's speed and
// the effect of a batch's position (caches left by the batch before) fall on all three alike. A
// round gives two ratios, subject / reference and reference / reference; their medians over the
// rounds are the results. The second one must read 1.00: when it does not, the measurement itself
// is unsound (a batch too short, the reference's cost depending on what ran before), and the
// benchmark fails its check instead of printing a ratio nobody can trust.
#ifndef QVBENCH_PAIRED_H
#define QVBENCH_PAIRED_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdint.h>
#include <string>
#include <vector>

namespace qvbench {

// Heap allocations of the process so far (malloc, calloc and realloc; operator new ends in malloc).
uint64_t allocationCount();

// Marks the benchmark as failed with message (shown in place of its results); qvbench then exits
// with status 1 once every benchmark has run.
void failCheck(benchmark::State& state, const std::string& message);

// Rounds of every paired benchmark: QV_BENCH_PAIRS, default 1000.
int pairedRounds();

// The registration of a paired benchmark: a fixed number of rounds, each timed by the harness.
inline void paired(benchmark::internal::Benchmark* benchmark) {
    benchmark->Iterations(pairedRounds())->UseManualTime();
}

// A reference measured against itself must read within this of 1.
constexpr double selfTolerance = 0.02;

namespace detail {

using Clock = std::chrono::steady_clock;

template <class F> double batchNanoseconds(F& f, int64_t calls) {
    const auto start = Clock::now();
    for (int64_t i = 0; i < calls; ++i) {
        f();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Calls per batch: a batch of the slower of the two lasts about 20 microseconds, long against the
// clock's own cost and short against the scheduler's time slice.
template <class S, class R> int64_t batchSize(S& subject, R& reference) {
    for (int i = 0; i < 100; ++i) {
        subject();
        reference();
    }
    int64_t calls = 1;
    for (;;) {
        const double slower = std::max(batchNanoseconds(subject, calls), batchNanoseconds(reference, calls));
        if (slower >= 20000.0 || calls >= (int64_t(1) << 24)) {
            return calls;
        }
        calls *= 2;
    }
}

} // namespace detail

// Times subject against reference in the benchmark's rounds (register it with ->Apply(paired)).
// The benchmark's time is the subject's mean time per call (its CPU time, that of whole rounds);
// the counters: ratioName, the median of the rounds' subject / reference ratios; "self", the median
// reference / reference ratio (checked); "ns" and "ref_ns", the subject's and the reference's
// median times per call; "allocations", the subject's heap allocations per call; "pairs", the
// number of rounds.
template <class S, class R>
void runPaired(benchmark::State& state, const char* ratioName, S subject, R reference) {
    static const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    const int64_t calls = detail::batchSize(subject, reference);
    std::vector<double> ratios, selfRatios, subjectNs, referenceNs;
    ratios.reserve(size_t(state.max_iterations));
    selfRatios.reserve(size_t(state.max_iterations));
    subjectNs.reserve(size_t(state.max_iterations));
    referenceNs.reserve(size_t(state.max_iterations));
    uint64_t subjectAllocations = 0;
    int round = 0;
    for (auto _ : state) {
        double ns[3] = {0, 0, 0};
        for (int slot : orders[round % 6]) {
            if (slot == 0) {
                const uint64_t before = allocationCount();
                ns[0] = detail::batchNanoseconds(subject, calls);
                subjectAllocations += allocationCount() - before;
            } else {
                ns[slot] = detail::batchNanoseconds(reference, calls);
            }
        }
        ++round;
        ratios.push_back(ns[0] / ns[1]);
        selfRatios.push_back(ns[2] / ns[1]);
        subjectNs.push_back(ns[0] / double(calls));
        referenceNs.push_back(ns[1] / double(calls));
        state.SetIterationTime(ns[0] / double(calls) * 1e-9);
    }
    const double self = detail::median(selfRatios);
    state.counters[ratioName] = detail::median(ratios);
    state.counters["self"] = self;
    state.counters["ns"] = detail::median(subjectNs);
    state.counters["ref_ns"] = detail::median(referenceNs);
    state.counters["allocations"] = double(subjectAllocations) / (double(round) * double(calls));
    state.counters["pairs"] = round;
    if (self < 1 - selfTolerance || self > 1 + selfTolerance) {
        failCheck(state, "the reference measured against itself reads " + std::to_string(self) +
                             ", not 1.00: no ratio of this benchmark can be trusted");
    }
}

} // namespace qvbench

#endif
