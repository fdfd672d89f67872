// libnicclock's qvkrmtk_getTime against the system calls that it must make, each pair timed in
// alternating batches (paired.h).
//
// The successful read runs on the fake PTP hardware clock of the tests (tests/support/fakes/fake_phc.c),
// which qvbench links ahead of the C library: the interface "qvfake0" reports phc_index 0 to the
// ethtool query without asking the kernel, /dev/ptp0 is a PTP clock to the keeper's check (its
// realpath, stat and sysfs readlink answered without the kernel) and opens /dev/null, and a
// clock_gettime of its descriptor costs an fstat and a read of CLOCK_REALTIME. Every other call of
// the process passes through to the C library (one indirect call more). Its references: the same
// calls made directly (socket, SIOCETHTOOL, close, realpath, stat, readlink, open, clock_gettime,
// close), and the one clock_gettime on a descriptor kept open that a read needs at the least.
//
// The failing read on "lo", which has no PTP hardware clock, against its lookup (socket,
// SIOCETHTOOL, close, and the resolution of the path formed from -1, which fails: nothing is
// opened). It logs two lines: with the log
// level masked (setlogmask) glibc returns before formatting, so "masked" is the keeper without its
// log and "logged" sends the lines; BM_NicclockFailureLogLines is that share alone. The logged
// variants run only when no logger listens at /dev/log (they would flood it).
//
// The cross-timestamped read with "keepDeviceOpen" on the fake device, against the one offset query
// that answered it made on a descriptor of the device kept open. The fake answers
// PTP_SYS_OFFSET_PRECISE unless QVTEST_FAKE_PHC_UNSUPPORTED says otherwise ("precise" for
// PTP_SYS_OFFSET_EXTENDED, "precise,extended" for PTP_SYS_OFFSET, all three for the bracket of
// clock_gettime, whose reference is then those three reads).
#include <linux/ptp_clock.h>

#include "paired.h"
#include "qverr/scoped_status.h"
#include "qvkrmtk.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

const char fakeInterface[] = "qvfake0";

struct LoadedNicclock {
    void* handle = nullptr;
    qvkrmtk_InitializeWithPluginConfigFn initialize = nullptr;
    qvkrmtk_FinalizeFn finalize = nullptr;
    qvkrmtk_GetTimeFn getTime = nullptr;
    qvkrmtk_GetCrossTimestampFn getCrossTimestamp = nullptr;

    LoadedNicclock() {
        handle = dlopen(QV_NICCLOCK_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return;
        }
        initialize = reinterpret_cast<qvkrmtk_InitializeWithPluginConfigFn>(
            dlsym(handle, "qvkrmtk_initializeWithPluginConfig"));
        finalize = reinterpret_cast<qvkrmtk_FinalizeFn>(dlsym(handle, "qvkrmtk_finalize"));
        getTime = reinterpret_cast<qvkrmtk_GetTimeFn>(dlsym(handle, "qvkrmtk_getTime"));
        getCrossTimestamp =
            reinterpret_cast<qvkrmtk_GetCrossTimestampFn>(dlsym(handle, "qvkrmtk_getCrossTimestamp"));
        if (initialize == nullptr || finalize == nullptr || getTime == nullptr) {
            getTime = nullptr;
        }
    }
    ~LoadedNicclock() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }

    // Finalises the keeper and initialises it again with config, its log masked; the status code.
    int configure(const char* config) {
        const int mask = setlogmask(LOG_MASK(LOG_EMERG));
        finalize();
        qverr::LocalStatus status;
        initialize(config, &status);
        setlogmask(mask);
        return status.code;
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

// The interface's PHC index as the keeper asks for it: socket, SIOCETHTOOL, close.
int phcIndexOf(const char* interface) {
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    ethtool_ts_info info;
    memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GET_TS_INFO;
    ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (ioctl(sock, SIOCETHTOOL, &request) != 0) {
        info.phc_index = -1;
    }
    close(sock);
    return info.phc_index;
}

clockid_t clockOf(int fd) {
    return static_cast<clockid_t>((~static_cast<unsigned>(fd) << 3) | 3u);
}

// What the keeper asks of the file system before it opens path: where it leads, what it is, and
// the subsystem of its sysfs entry. True for a character device of the ptp class.
bool examineDevice(const char* path, char* resolved) {
    struct stat info;
    if (realpath(path, resolved) == nullptr || stat(resolved, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    char entry[64];
    snprintf(entry, sizeof entry, "/sys/dev/char/%u:%u/subsystem", major(info.st_rdev), minor(info.st_rdev));
    char target[PATH_MAX];
    const ssize_t length = readlink(entry, target, sizeof target - 1);
    return length > 0 && std::string(target, static_cast<size_t>(length)).rfind("/class/ptp") ==
                             static_cast<size_t>(length) - strlen("/class/ptp");
}

// What the keeper's read must ask of the system on an interface without a clock.
void lookupOnLoopback() {
    benchmark::DoNotOptimize(phcIndexOf("lo"));
    char resolved[PATH_MAX];
    benchmark::DoNotOptimize(examineDevice("/dev/ptp-1", resolved));
}

// What the keeper's read must ask of the system on an interface with a clock: the lookup, then the
// device examined, opened, read and closed.
bool readThroughLookup(timespec& now) {
    char path[32];
    snprintf(path, sizeof path, "/dev/ptp%d", phcIndexOf(fakeInterface));
    char resolved[PATH_MAX];
    if (!examineDevice(path, resolved)) {
        return false;
    }
    int fd = open(resolved, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool read = clock_gettime(clockOf(fd), &now) == 0;
    close(fd);
    return read;
}

void BM_NicclockGetTimeOnLoopback(benchmark::State& state, bool logged) {
    LoadedNicclock& keeper = nicclock();
    if (keeper.getTime == nullptr) {
        state.SkipWithError("libnicclock not loaded");
        return;
    }
    if (logged && loggerListens()) {
        state.SkipWithError("a logger listens at /dev/log; not flooding it");
        return;
    }
    // Fails with -52002 but leaves "lo" configured, as a daemon would find it.
    if (keeper.configure(R"({"interface":"lo"})") != -52002) {
        qvbench::failCheck(state, "initialisation on lo did not fail with -52002");
        return;
    }
    const int mask = setlogmask(logged ? LOG_UPTO(LOG_DEBUG) : LOG_MASK(LOG_EMERG));
    qverr::LocalStatus status;
    int64_t time = 0;
    qvbench::runPaired(
        state, "x_lookup",
        [&] {
            // Back to success, keeping the buffer: each call raises and writes its error data anew.
            status.code = 0;
            keeper.getTime(&time, &status);
        },
        lookupOnLoopback);
    setlogmask(mask);
    if (status.code != -52002) {
        qvbench::failCheck(state, "qvkrmtk_getTime did not fail with -52002 on lo");
    }
}
BENCHMARK_CAPTURE(BM_NicclockGetTimeOnLoopback, masked, false)->Apply(qvbench::paired);
BENCHMARK_CAPTURE(BM_NicclockGetTimeOnLoopback, logged, true)->Apply(qvbench::paired);

// The two lines of the failing read alone, formatted and sent as the keeper sends them.
void BM_NicclockFailureLogLines(benchmark::State& state) {
    if (loggerListens()) {
        state.SkipWithError("a logger listens at /dev/log; not flooding it");
        return;
    }
    qvbench::runPaired(
        state, "x_lookup",
        [] {
            int err = errno;
            syslog(LOG_ERR, "%s does not have a valid phc index. errno: %d \"%s\"", "lo", err, strerror(err));
            err = ENOENT;
            syslog(LOG_ERR, "Opening %s failed. errno: %d \"%s\"", "/dev/ptp-1", err, strerror(err));
        },
        lookupOnLoopback);
}
BENCHMARK(BM_NicclockFailureLogLines)->Apply(qvbench::paired);

// The successful read on the fake device, against the calls it makes (vs_syscalls) or against one
// clock_gettime on a descriptor of the device kept open (vs_open_device); with "keepDeviceOpen" the
// keeper holds its own descriptor (kept_vs_open_device), and its read is that one call.
void BM_NicclockGetTimeOnFakeDevice(benchmark::State& state, bool againstOpenDevice, bool keepOpen = false) {
    LoadedNicclock& keeper = nicclock();
    if (keeper.getTime == nullptr) {
        state.SkipWithError("libnicclock not loaded");
        return;
    }
    timespec direct{};
    if (phcIndexOf(fakeInterface) != 0 || !readThroughLookup(direct)) {
        qvbench::failCheck(state, "the fake PTP hardware clock is not linked into qvbench");
        return;
    }
    const int code = keeper.configure(keepOpen ? R"({"interface":"qvfake0","keepDeviceOpen":true})"
                                               : R"({"interface":"qvfake0"})");
    if (code != 0) {
        qvbench::failCheck(state, "initialisation on the fake device failed with " + std::to_string(code));
        return;
    }
    qverr::LocalStatus status;
    int64_t time = 0;
    auto read = [&] { keeper.getTime(&time, &status); };
    if (againstOpenDevice) {
        const int fd = open("/dev/ptp0", O_RDWR);
        const clockid_t clock = clockOf(fd);
        qvbench::runPaired(state, "x_open_device", read, [clock] {
            timespec now;
            clock_gettime(clock, &now);
            benchmark::DoNotOptimize(now);
        });
        close(fd);
    } else {
        qvbench::runPaired(state, "x_syscalls", read, [] {
            timespec now;
            benchmark::DoNotOptimize(readThroughLookup(now));
            benchmark::DoNotOptimize(now);
        });
    }
    // The keeper reads the fake device, which shows CLOCK_REALTIME: the last read lies near it.
    timespec realtime{};
    clock_gettime(CLOCK_REALTIME, &realtime);
    const int64_t now = int64_t(realtime.tv_sec) * 1000000000 + realtime.tv_nsec;
    if (status.code != 0 || time > now || now - time > 1000000000) {
        qvbench::failCheck(state, "qvkrmtk_getTime did not read the fake device");
    }
}
BENCHMARK_CAPTURE(BM_NicclockGetTimeOnFakeDevice, vs_syscalls, false)->Apply(qvbench::paired);
BENCHMARK_CAPTURE(BM_NicclockGetTimeOnFakeDevice, vs_open_device, true)->Apply(qvbench::paired);
BENCHMARK_CAPTURE(BM_NicclockGetTimeOnFakeDevice, kept_vs_open_device, true, true)->Apply(qvbench::paired);

// The offset query (or reads) that a cross-timestamped read of method makes, on the device open at fd.
struct RawCrossRead {
    int fd;
    clockid_t clock;
    int32_t method;
    ptp_sys_offset_precise precise{};
    ptp_sys_offset_extended extended{};
    ptp_sys_offset offset{};

    bool operator()() {
        switch (method) {
        case qvkrmtk_crossTimestampPrecise:
            return ioctl(fd, PTP_SYS_OFFSET_PRECISE, &precise) == 0;
        case qvkrmtk_crossTimestampExtended:
            extended.n_samples = 5;
            return ioctl(fd, PTP_SYS_OFFSET_EXTENDED, &extended) == 0;
        case qvkrmtk_crossTimestampOffset:
            offset.n_samples = 5;
            return ioctl(fd, PTP_SYS_OFFSET, &offset) == 0;
        default: {
            timespec before, time, after;
            return clock_gettime(CLOCK_REALTIME, &before) == 0 && clock_gettime(clock, &time) == 0 &&
                   clock_gettime(CLOCK_REALTIME, &after) == 0;
        }
        }
    }
};

void BM_NicclockCrossTimestampOnFakeDevice(benchmark::State& state) {
    LoadedNicclock& keeper = nicclock();
    if (keeper.getCrossTimestamp == nullptr) {
        state.SkipWithError("libnicclock not loaded, or without qvkrmtk_getCrossTimestamp");
        return;
    }
    if (phcIndexOf(fakeInterface) != 0) {
        qvbench::failCheck(state, "the fake PTP hardware clock is not linked into qvbench");
        return;
    }
    const int code = keeper.configure(R"({"interface":"qvfake0","keepDeviceOpen":true})");
    if (code != 0) {
        qvbench::failCheck(state, "initialisation on the fake device failed with " + std::to_string(code));
        return;
    }
    qverr::LocalStatus status;
    qvkrmtk_CrossTimestamp reading{};
    keeper.getCrossTimestamp(&reading, &status);
    const int fd = open("/dev/ptp0", O_RDWR);
    RawCrossRead raw{fd, clockOf(fd), reading.method};
    if (status.code != 0 || !raw()) {
        qvbench::failCheck(state, "the first cross-timestamped read, or its raw query, failed");
        close(fd);
        return;
    }
    state.SetLabel(std::string("method ") + std::to_string(reading.method));
    qvbench::runPaired(
        state, "x_raw_ioctl", [&] { keeper.getCrossTimestamp(&reading, &status); },
        [&raw] { benchmark::DoNotOptimize(raw()); });
    close(fd);
    // The fake device shows CLOCK_REALTIME: the last reading's window holds its time.
    if (status.code != 0 || reading.before > reading.after || reading.time < reading.before - 1000000 ||
        reading.time > reading.after + 1000000) {
        qvbench::failCheck(state, "qvkrmtk_getCrossTimestamp did not read the fake device");
    }
}
BENCHMARK(BM_NicclockCrossTimestampOnFakeDevice)->Apply(qvbench::paired);

} // namespace
