// libnicclock's failing read on "lo", which has no PTP hardware clock, against the system calls
// that read must make: the interface lookup (socket, SIOCETHTOOL, close) and the open of the device
// path formed from -1, and against one raw clock_gettime system call. Counters "x_lookup" and
// "x_clock_gettime" give each result as a multiple of those two.
//
// The failing read logs two lines. With the log level masked (setlogmask) glibc returns before
// formatting, so the "masked" variant is the keeper without its log; "logged" sends the lines, and
// BM_NicclockFailureLogLines is that share alone. The logged variants run only when no logger
// listens at /dev/log (they would flood it); otherwise they are skipped.
#include "qverr/scoped_status.h"
#include "qvkrmtk.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct LoadedNicclock {
    void* handle = nullptr;
    qvkrmtk_InitializeWithPluginConfigFn initialize = nullptr;
    qvkrmtk_GetTimeFn getTime = nullptr;

    LoadedNicclock() {
        handle = dlopen(QV_NICCLOCK_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return;
        }
        initialize = reinterpret_cast<qvkrmtk_InitializeWithPluginConfigFn>(
            dlsym(handle, "qvkrmtk_initializeWithPluginConfig"));
        getTime = reinterpret_cast<qvkrmtk_GetTimeFn>(dlsym(handle, "qvkrmtk_getTime"));
        if (initialize != nullptr) {
            // Fails with -52002 but leaves "lo" configured, as a daemon would find it.
            qverr::LocalStatus status;
            int mask = setlogmask(LOG_MASK(LOG_EMERG));
            initialize(R"({"interface":"lo"})", &status);
            setlogmask(mask);
        }
    }
    ~LoadedNicclock() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};

LoadedNicclock& nicclock() {
    static LoadedNicclock loaded;
    return loaded;
}

// True when a logger accepts datagrams at /dev/log.
bool loggerListens() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    bool listens = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return listens;
}

void rawClockGettime() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    benchmark::DoNotOptimize(now);
}

// What the keeper's read must ask of the kernel on an interface without a clock.
void lookupSequence() {
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    ethtool_ts_info info;
    memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GET_TS_INFO;
    ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&info);
    benchmark::DoNotOptimize(ioctl(sock, SIOCETHTOOL, &request));
    close(sock);
    int fd = open("/dev/ptp-1", O_RDWR);
    if (fd >= 0) {
        close(fd);
    }
    benchmark::DoNotOptimize(info.phc_index);
}

// Nanoseconds of one call of f: the median of several rounds' means, so that one noisy round of
// the machine does not skew every ratio.
template <class F> double meanNanoseconds(F f) {
    const int rounds = 7;
    const int calls = 10000;
    for (int i = 0; i < calls; ++i) {
        f();
    }
    std::vector<double> means;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            f();
        }
        means.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls);
    }
    std::sort(means.begin(), means.end());
    return means[rounds / 2];
}

struct References {
    double clockGettime = meanNanoseconds(rawClockGettime);
    double lookup = meanNanoseconds(lookupSequence);
};

const References& references() {
    static References measured;
    return measured;
}

// Runs body in the timed loop and adds the two ratio counters.
template <class F> void timedWithRatios(benchmark::State& state, F body) {
    const References& reference = references();
    auto start = Clock::now();
    for (auto _ : state) {
        body();
    }
    double mean = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                  static_cast<double>(state.iterations());
    state.counters["x_lookup"] = mean / reference.lookup;
    state.counters["x_clock_gettime"] = mean / reference.clockGettime;
}

void BM_RawClockGettimeSyscall(benchmark::State& state) {
    timedWithRatios(state, rawClockGettime);
}
BENCHMARK(BM_RawClockGettimeSyscall);

void BM_NicclockLookupSequence(benchmark::State& state) {
    timedWithRatios(state, lookupSequence);
}
BENCHMARK(BM_NicclockLookupSequence);

// Arg 0: log masked; arg 1: logged.
void BM_NicclockGetTimeOnLoopback(benchmark::State& state) {
    qvkrmtk_GetTimeFn getTime = nicclock().getTime;
    if (getTime == nullptr) {
        state.SkipWithError("libnicclock not loaded");
        return;
    }
    const bool logged = state.range(0) != 0;
    if (logged && loggerListens()) {
        state.SkipWithError("a logger listens at /dev/log; not flooding it");
        return;
    }
    const int mask = setlogmask(logged ? LOG_UPTO(LOG_DEBUG) : LOG_MASK(LOG_EMERG));
    qverr::LocalStatus status;
    int64_t time = 0;
    timedWithRatios(state, [&] {
        // Back to success, keeping the buffer: each call raises and writes its error data anew.
        status.code = 0;
        getTime(&time, &status);
    });
    setlogmask(mask);
    if (status.code != -52002) {
        state.SkipWithError("qvkrmtk_getTime did not fail with -52002 on lo");
    }
    state.SetLabel(logged ? "logged" : "masked");
}
BENCHMARK(BM_NicclockGetTimeOnLoopback)->Arg(0)->Arg(1);

// The two lines of the failing read alone, formatted and sent as the keeper sends them.
void BM_NicclockFailureLogLines(benchmark::State& state) {
    if (loggerListens()) {
        state.SkipWithError("a logger listens at /dev/log; not flooding it");
        return;
    }
    timedWithRatios(state, [] {
        int err = errno;
        syslog(LOG_ERR, "%s does not have a valid phc index. errno: %d \"%s\"", "lo", err, strerror(err));
        err = ENOENT;
        syslog(LOG_ERR, "Opening %s failed. errno: %d \"%s\"", "/dev/ptp-1", err, strerror(err));
    });
}
BENCHMARK(BM_NicclockFailureLogLines);

} // namespace
