// libsysclock's read paths against the system calls they wrap, timed in alternating batches
// (paired.h): qvkrmtk_getTime vs clock_gettime(CLOCK_REALTIME), qvkrmtk_getCorrectionPerSecond vs
// adjtimex(modes 0). Both keeper calls go through dlsym pointers into the loaded plug-in, as the
// daemon makes them. Only reads: nothing here initialises, steps or slews the clock.
#include "paired.h"
#include "qverr/scoped_status.h"
#include "qvkrmtk.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <dlfcn.h>
#include <sys/timex.h>
#include <time.h>

namespace {

// Owns the loaded plug-in for both benchmarks. A failed load or a missing symbol leaves the
// matching pointer null, which each benchmark tests before it starts timing.
struct LoadedSysclock {
    void* handle = nullptr;
    qvkrmtk_GetTimeFn getTime = nullptr;
    qvkrmtk_GetCorrectionPerSecondFn getCorrectionPerSecond = nullptr;

    LoadedSysclock() {
        // RTLD_NOW binds the library's functions here, so no timed call pays for lazy symbol
        // resolution.
        handle = dlopen(QV_SYSCLOCK_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            getTime = reinterpret_cast<qvkrmtk_GetTimeFn>(dlsym(handle, "qvkrmtk_getTime"));
            getCorrectionPerSecond = reinterpret_cast<qvkrmtk_GetCorrectionPerSecondFn>(
                dlsym(handle, "qvkrmtk_getCorrectionPerSecond"));
        }
    }
    ~LoadedSysclock() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};

// Loads on the first call and unloads at process exit, so pointers copied from it stay valid
// through every benchmark.
LoadedSysclock& sysclock() {
    static LoadedSysclock loaded;
    return loaded;
}

void BM_SysclockGetTime(benchmark::State& state) {
    // The local copy keeps the static's initialisation check out of the timed calls.
    qvkrmtk_GetTimeFn getTime = sysclock().getTime;
    if (getTime == nullptr) {
        // A skip does not count as a failed check, so it leaves qvbench's exit status alone.
        state.SkipWithError("libsysclock not loaded");
        return;
    }
    qverr::LocalStatus status;
    int64_t time = 0;
    // A subject batch of 30 microseconds against a reference batch of 25 gives a round's ratio of
    // 1.20.
    qvbench::runPaired(
        state, "x_clock_gettime",
        [&] {
            getTime(&time, &status);
            benchmark::DoNotOptimize(time);
        },
        [] {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            benchmark::DoNotOptimize(now);
        });
    // The lambda captures status by reference, so the calls' outcome is read here, outside the
    // timed batches.
    if (status.code != 0) {
        qvbench::failCheck(state, "qvkrmtk_getTime failed");
    }
}
BENCHMARK(BM_SysclockGetTime)->Apply(qvbench::paired);

void BM_SysclockGetCorrectionPerSecond(benchmark::State& state) {
    qvkrmtk_GetCorrectionPerSecondFn getCorrection = sysclock().getCorrectionPerSecond;
    if (getCorrection == nullptr) {
        state.SkipWithError("libsysclock not loaded");
        return;
    }
    qverr::LocalStatus status;
    int32_t correction = 0;
    qvbench::runPaired(
        state, "x_adjtimex",
        [&] {
            getCorrection(&correction, &status);
            benchmark::DoNotOptimize(correction);
        },
        [] {
            timex kernel;
            // Zeroed modes make the call a pure read; the clearing is timed as part of the
            // reference.
            std::memset(&kernel, 0, sizeof(kernel));
            benchmark::DoNotOptimize(adjtimex(&kernel));
            benchmark::DoNotOptimize(kernel);
        });
    if (status.code != 0) {
        qvbench::failCheck(state, "qvkrmtk_getCorrectionPerSecond failed");
    }
}
BENCHMARK(BM_SysclockGetCorrectionPerSecond)->Apply(qvbench::paired);

} // namespace
