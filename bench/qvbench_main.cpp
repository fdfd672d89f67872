// qvbench's main and what every benchmark shares: the process's allocation count and the checks
// that benchmarks make of their own measurements, which decide the exit status.
#include "paired.h"

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// Every heap allocation of the process goes through these (operator new ends in malloc too), so the
// count taken around a timed batch covers the code under test. They forward to glibc's allocator.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* pointer, size_t size);

namespace {
std::atomic<uint64_t> allocations{0};
int failedChecks = 0;
} // namespace

extern "C" void* malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

uint64_t qvbench::allocationCount() {
    return allocations.load(std::memory_order_relaxed);
}

void qvbench::failCheck(benchmark::State& state, const std::string& message) {
    ++failedChecks;
    state.SkipWithError(message.c_str());
}

int qvbench::pairedRounds() {
    const char* text = getenv("QV_BENCH_PAIRS");
    const int rounds = text ? atoi(text) : 0;
    return rounds > 0 ? rounds : 1000;
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (failedChecks > 0) {
        fprintf(stderr, "qvbench: %d benchmark%s failed a check of its own measurement\n", failedChecks,
                failedChecks == 1 ? "" : "s");
        return 1;
    }
    return 0;
}
