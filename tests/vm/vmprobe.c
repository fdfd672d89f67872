/* The VM stage's probe (linked statically): drives a time keeper through the installed qvtk and
 * measures on its own what happened to the clock, against CLOCK_MONOTONIC_RAW. Prints one
 * "PASS name: detail" or "FAIL name: detail" line per figure; qvtk's output follows indented.
 *
 *   vmprobe run KEEPER CLOCK [CONFIG]          rates at 0, +100000, -250000 and 0 ppb, steps +1 s, -0.5 s
 *   vmprobe time NAME KEEPER CLOCK [CONFIG]    the keeper's time lies between two reads of CLOCK
 *   vmprobe freq NAME KEEPER PPB [CONFIG]      a correction of the system clock, measured (realtime)
 *   vmprobe step NAME KEEPER CLOCK NS [CONFIG] a step, measured against the clock's present rate
 *   vmprobe settime NAME SECONDS               sets CLOCK_REALTIME (64-bit time on every build)
 *   vmprobe phc NAME INTERFACE                 the interface's PTP hardware clock and its limit
 *   vmprobe preset NAME CLOCK TICK FREQ        sets the clock's tick (system clock) and frequency
 *   vmprobe mark CLOCK FILE                    keeps the clock's offset from the raw clock in FILE
 *   vmprobe state NAME CLOCK TICK FREQ [FILE]  the clock holds that tick and frequency, and has moved
 *                                              since FILE's mark only at their rate (no step left)
 *   vmprobe signal NAME SIGNAL MARK CMD...     runs CMD, sends it SIGNAL once the file MARK exists,
 *                                              and times its end: it must exit with 128 + SIGNAL
 *
 * CLOCK is "realtime" or a PTP device such as /dev/ptp0; CONFIG goes to qvtk's --config-json.
 *
 * Under QEMU's -icount the guest's clocks are exact functions of the instructions executed, so the
 * tolerances are tight. The system clock's rate is compared with the request itself: the kernel
 * reaches a new frequency by dithering its clocksource multiplier, whose unit is some 60 ppb for
 * the x86-64 guest's 1 GHz TSC, so 1 s intervals show up to two units of error. The PTP clock is
 * QEMU's igb (82576): its frequency is a whole number of units of 2^-23 in the increment register
 * (the driver truncates toward zero), and its rate against the raw clock at correction 0 depends
 * on the boot's TSC calibration, so every rate is taken relative to the first one at 0. The
 * emulated clock also jumps at every frequency write, so rates are measured only between writes
 * and steps only after the last one. */
#include "clocks.h"

#include <inttypes.h>
#include <linux/ethtool.h>
#include <linux/ptp_clock.h>
#include <linux/sockios.h>
#include <math.h>
#include <net/if.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timex.h>
#include <sys/wait.h>

#define QVTK "/usr/bin/qvtk"
#define OUT_FILE "/tmp/vmprobe.out"
#define ERR_FILE "/tmp/vmprobe.err"

static const int64_t kRealtimeInterval = 1000000000; /* 1 s */
static const double kRealtimeRateTolerance = 200;    /* ppb */
static const int64_t kPhcInterval = 5000000000;      /* 5 s */
static const double kPhcRateTolerance = 3;           /* ppb, against the quantised request */
static const double kPhcRateAtZeroLimit = 2000;      /* ppb: calibration offsets are below 1000 */
static const double kStepTolerance = 2000;           /* ns */
/* The kernel takes a new system clock frequency at its next tick (4 ms at HZ=250): a rate is
 * measured from this long after the write, or that tick's share of the old rate counts. */
static const int64_t kSettle = 20000000; /* 20 ms */

static char g_out[65536]; /* qvtk's standard output of the last run */

static void result(bool passed, const char* name, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printf("%s %s: ", passed ? "PASS" : "FAIL", name);
    vprintf(format, args);
    printf("\n");
    va_end(args);
    fflush(stdout);
}

/* Prints FILE's lines indented, so that no line of another program reads as a result. */
static void show(const char* file) {
    FILE* f = fopen(file, "r");
    if (f == NULL) {
        return;
    }
    char line[1024];
    while (fgets(line, sizeof line, f) != NULL) {
        printf("  | %s%s", line, strchr(line, '\n') ? "" : "\n");
    }
    fclose(f);
    fflush(stdout);
}

static size_t read_file(const char* file, char* buffer, size_t size) {
    size_t n = 0;
    FILE* f = fopen(file, "r");
    if (f != NULL) {
        n = fread(buffer, 1, size - 1, f);
        fclose(f);
    }
    buffer[n] = '\0';
    return n;
}

/* Runs qvtk with ARGS (ending in NULL), standard output into g_out; returns its exit status, or
 * -1 when it did not exit normally. Its output is shown after the run, not during it. */
static int qvtk(const char* const* args) {
    const char* argv[24] = {QVTK};
    int argc = 1;
    for (; args[argc - 1] != NULL && argc < 23; ++argc) {
        argv[argc] = args[argc - 1];
    }
    argv[argc] = NULL;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(OUT_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(ERR_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        execv(QVTK, (char* const*)argv);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    read_file(OUT_FILE, g_out, sizeof g_out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void show_qvtk(void) {
    show(OUT_FILE);
    show(ERR_FILE);
}

/* The integer value of member "key" in qvtk's JSON document; false when there is none. The keys
 * asked for here ("correction", "time") occur once, at the top level. */
static bool json_int(const char* json, const char* key, int64_t* value) {
    char quoted[64];
    snprintf(quoted, sizeof quoted, "\"%s\"", key);
    for (const char* p = strstr(json, quoted); p != NULL; p = strstr(p + 1, quoted)) {
        const char* q = p + strlen(quoted);
        while (*q == ' ' || *q == '\n' || *q == '\t') {
            ++q;
        }
        if (*q != ':') {
            continue;
        }
        char* end = NULL;
        errno = 0;
        long long v = strtoll(q + 1, &end, 10);
        if (end != q + 1 && errno == 0) {
            *value = v;
            return true;
        }
    }
    return false;
}

typedef struct {
    const char* keeper;
    const char* clock_name;
    const char* config; /* or NULL */
    clockid_t id;
    bool realtime;
} Target;

/* qvtk ARGS... KEEPER ... with the target's configuration appended. */
static int qvtk_on(const Target* t, const char* a0, const char* a1, const char* a2, const char* a3) {
    const char* args[12];
    int n = 0;
    args[n++] = "--json";
    args[n++] = a0;
    args[n++] = t->keeper;
    if (a1 != NULL) {
        args[n++] = a1;
    }
    if (a2 != NULL) {
        args[n++] = a2;
    }
    if (a3 != NULL) {
        args[n++] = a3;
    }
    if (t->config != NULL) {
        args[n++] = "--config-json";
        args[n++] = t->config;
    }
    args[n] = NULL;
    return qvtk(args);
}

static int setup(Target* t, const char* keeper, const char* clock_name, const char* config) {
    t->keeper = keeper;
    t->clock_name = clock_name;
    t->config = config;
    t->realtime = strcmp(clock_name, "realtime") == 0;
    return vm_open_clock(clock_name, &t->id);
}

/* The igb's frequency for a request of `ppb`: whole units of 2^-23, truncated toward zero. */
static double igb_quantised(int32_t ppb) {
    double units = floor(fabs((double)ppb) * 8388608.0 / 1e9);
    return copysign(units * 1e9 / 8388608.0, (double)ppb);
}

/* Sets the correction through qvtk; false (with a FAIL line) when qvtk failed or read back
 * another value. */
static bool set_correction(const Target* t, const char* name, int32_t ppb, int64_t* readback) {
    char value[16];
    snprintf(value, sizeof value, "%" PRId32, ppb);
    int status = qvtk_on(t, "freq", value, "--yes", NULL);
    *readback = INT64_MIN;
    bool read = json_int(g_out, "correction", readback);
    if (status != 0 || !read) {
        result(false, name, "qvtk freq %s %" PRId32 " --yes exited %d%s", t->keeper, ppb, status,
               read ? "" : ", no correction read back");
        show_qvtk();
        return false;
    }
    return true;
}

/* Steps by `ns` through qvtk and measures where the clock landed: the change of its offset from
 * the raw clock, less the request and less what the clock's rate `rate` (ppb) added meanwhile. */
static bool step_and_measure(const Target* t, const char* name, int64_t ns, double rate) {
    VmSample s0, s1;
    char value[24];
    snprintf(value, sizeof value, "%" PRId64, ns);
    if (vm_sample(t->id, &s0) != 0) {
        result(false, name, "cannot read %s: %s", t->clock_name, strerror(errno));
        return false;
    }
    int status = qvtk_on(t, "step", value, "--yes", NULL);
    if (vm_sample(t->id, &s1) != 0) {
        result(false, name, "cannot read %s: %s", t->clock_name, strerror(errno));
        return false;
    }
    int64_t elapsed = s1.ref - s0.ref;
    double error = (double)((s1.clock - s1.ref) - (s0.clock - s0.ref) - ns) - rate * (double)elapsed / 1e9;
    bool passed = status == 0 && fabs(error) <= kStepTolerance;
    result(passed, name,
           "qvtk step %s %+" PRId64 " --yes: exit %d, landed %+.0f ns from the request (tolerance %.0f), "
           "%.3f ms of raw time around the step, brackets %" PRId64 "/%" PRId64 " ns",
           t->keeper, ns, status, error, kStepTolerance, (double)elapsed / 1e6, s0.width, s1.width);
    if (!passed) {
        show_qvtk();
    }
    return passed;
}

/* Rates at 0, +100000, -250000 and 0 ppb, then steps of +1 s and -0.5 s after the last write. */
static int run(const Target* t) {
    static const int32_t corrections[] = {0, 100000, -250000, 0};
    static const char* const labels[] = {"rate 0", "rate +100000", "rate -250000", "rate 0 again"};
    const int64_t interval = t->realtime ? kRealtimeInterval : kPhcInterval;
    double rates[4] = {0};
    int failures = 0;
    for (int i = 0; i < 4; ++i) {
        char name[64];
        snprintf(name, sizeof name, "%s %s", t->keeper, labels[i]);
        int64_t readback = 0;
        if (!set_correction(t, name, corrections[i], &readback)) {
            ++failures;
            continue;
        }
        vm_sleep_ns(kSettle);
        if (vm_rate(t->id, interval, &rates[i]) != 0) {
            result(false, name, "cannot read %s: %s", t->clock_name, strerror(errno));
            ++failures;
            continue;
        }
        bool read_ok = readback == corrections[i];
        bool passed = false;
        if (t->realtime) {
            double error = rates[i] - corrections[i];
            passed = read_ok && fabs(error) <= kRealtimeRateTolerance;
            result(passed, name,
                   "requested %+" PRId32 " ppb, read back %" PRId64 ", CLOCK_REALTIME ran %+.1f ppb against "
                   "CLOCK_MONOTONIC_RAW over %.0f s, error %+.1f (tolerance %.0f)",
                   corrections[i], readback, rates[i], interval / 1e9, error, kRealtimeRateTolerance);
        } else if (i == 0) {
            passed = read_ok && fabs(rates[0]) <= kPhcRateAtZeroLimit;
            result(passed, name,
                   "read back %" PRId64 ", %s ran %+.1f ppb against CLOCK_MONOTONIC_RAW over %.0f s (this "
                   "boot's TSC calibration; the later rates are taken against it, limit %.0f)",
                   readback, t->clock_name, rates[0], interval / 1e9, kPhcRateAtZeroLimit);
        } else {
            double relative = ((1 + rates[i] / 1e9) / (1 + rates[0] / 1e9) - 1) * 1e9;
            double expected = igb_quantised(corrections[i]);
            double error = relative - expected;
            passed = read_ok && fabs(error) <= kPhcRateTolerance;
            result(passed, name,
                   "requested %+" PRId32 " ppb, read back %" PRId64 ", the increment register holds %+.1f; "
                   "%s ran %+.1f ppb against its rate at 0 over %.0f s, error %+.1f (tolerance %.0f)",
                   corrections[i], readback, expected, t->clock_name, relative, interval / 1e9, error,
                   kPhcRateTolerance);
        }
        if (!passed) {
            show_qvtk();
            ++failures;
        }
    }
    /* The rate at the last 0, measured after the last frequency write, carries the steps. */
    static const int64_t steps[] = {1000000000, -500000000};
    static const char* const step_labels[] = {"step +1 s", "step -0.5 s"};
    for (int i = 0; i < 2; ++i) {
        char name[64];
        snprintf(name, sizeof name, "%s %s", t->keeper, step_labels[i]);
        if (!step_and_measure(t, name, steps[i], rates[3])) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

/* The keeper's time (qvtk --json time) lies between the probe's reads of the clock before and
 * after qvtk ran. */
static int keeper_time(const Target* t, const char* name) {
    struct timespec a, b;
    int64_t value = 0;
    if (clock_gettime(t->id, &a) != 0) {
        result(false, name, "cannot read %s: %s", t->clock_name, strerror(errno));
        return 1;
    }
    int status = qvtk_on(t, "time", NULL, NULL, NULL);
    if (clock_gettime(t->id, &b) != 0) {
        result(false, name, "cannot read %s: %s", t->clock_name, strerror(errno));
        return 1;
    }
    bool read = json_int(g_out, "time", &value);
    bool passed = status == 0 && read && vm_ns(&a) <= value && value <= vm_ns(&b);
    result(passed, name,
           "qvtk time %s: exit %d, keeper time %" PRId64 " ns (%" PRId64 " s), the probe read %s at %" PRId64
           " and %" PRId64 " around it",
           t->keeper, status, read ? value : 0, read ? value / 1000000000 : 0, t->clock_name, vm_ns(&a),
           vm_ns(&b));
    if (!passed) {
        show_qvtk();
    }
    return passed ? 0 : 1;
}

static int freq(const Target* t, const char* name, int32_t ppb) {
    int64_t readback = 0;
    double rate = 0;
    if (!set_correction(t, name, ppb, &readback)) {
        return 1;
    }
    vm_sleep_ns(kSettle);
    if (vm_rate(t->id, kRealtimeInterval, &rate) != 0) {
        result(false, name, "cannot read %s: %s", t->clock_name, strerror(errno));
        return 1;
    }
    double error = rate - ppb;
    bool passed = readback == ppb && fabs(error) <= kRealtimeRateTolerance;
    result(passed, name,
           "qvtk freq %s %+" PRId32 " --yes: read back %" PRId64 ", CLOCK_REALTIME ran %+.1f ppb against "
           "CLOCK_MONOTONIC_RAW over 1 s, error %+.1f (tolerance %.0f)",
           t->keeper, ppb, readback, rate, error, kRealtimeRateTolerance);
    if (!passed) {
        show_qvtk();
    }
    return passed ? 0 : 1;
}

static int step(const Target* t, const char* name, int64_t ns) {
    double rate = 0;
    if (vm_rate(t->id, kRealtimeInterval, &rate) != 0) {
        result(false, name, "cannot read %s: %s", t->clock_name, strerror(errno));
        return 1;
    }
    return step_and_measure(t, name, ns, rate) ? 0 : 1;
}

static int settime(const char* name, int64_t seconds) {
    struct timespec t = {(time_t)seconds, 0};
    struct timespec now;
    if (sizeof(time_t) < 8) {
        result(false, name, "this probe was built with a %zu-byte time_t", sizeof(time_t));
        return 1;
    }
    if (clock_settime(CLOCK_REALTIME, &t) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) {
        result(false, name, "clock_settime(CLOCK_REALTIME, %" PRId64 " s): %s", seconds, strerror(errno));
        return 1;
    }
    bool passed = now.tv_sec >= t.tv_sec && now.tv_sec - t.tv_sec < 2;
    result(passed, name, "CLOCK_REALTIME set to %" PRId64 " s, reads %" PRId64 ".%09ld", seconds,
           (int64_t)now.tv_sec, now.tv_nsec);
    return passed ? 0 : 1;
}

static int phc(const char* name, const char* interface) {
    struct ethtool_ts_info info = {.cmd = ETHTOOL_GET_TS_INFO};
    struct ifreq request;
    memset(&request, 0, sizeof request);
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface);
    request.ifr_data = (char*)&info;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || ioctl(sock, SIOCETHTOOL, &request) != 0) {
        result(false, name, "ETHTOOL_GET_TS_INFO on %s: %s", interface, strerror(errno));
        return 1;
    }
    close(sock);
    char path[32];
    snprintf(path, sizeof path, "/dev/ptp%d", info.phc_index);
    struct ptp_clock_caps caps;
    memset(&caps, 0, sizeof caps);
    int fd = info.phc_index >= 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0 || ioctl(fd, PTP_CLOCK_GETCAPS, &caps) != 0) {
        result(false, name, "%s: phc_index %d, %s: %s", interface, info.phc_index, path, strerror(errno));
        return 1;
    }
    close(fd);
    result(true, name, "%s: phc_index %d (%s), max_adj %d ppb", interface, info.phc_index, path,
           caps.max_adj);
    return 0;
}

/* A clock opened for writing: CLOCK_REALTIME, or a PTP device read-write (the kernel takes a
 * frequency only through a descriptor open for writing). */
static int open_for_writing(const char* name, clockid_t* id) {
    if (strcmp(name, "realtime") == 0) {
        *id = CLOCK_REALTIME;
        return 0;
    }
    int fd = open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    *id = VM_FD_TO_CLOCKID(fd);
    return 0;
}

/* The kernel's tick (system clock only) and frequency of a clock, read with modes 0. */
static int read_state(const char* name, clockid_t id, long* tick, long* freq) {
    struct timex buffer;
    memset(&buffer, 0, sizeof buffer);
    int r = strcmp(name, "realtime") == 0 ? adjtimex(&buffer) : clock_adjtime(id, &buffer);
    *tick = strcmp(name, "realtime") == 0 ? (long)buffer.tick : 0;
    *freq = (long)buffer.freq;
    return r < 0 ? -1 : 0;
}

static int preset(const char* name, const char* clock, long tick, long freq) {
    clockid_t id;
    struct timex buffer;
    memset(&buffer, 0, sizeof buffer);
    buffer.modes = ADJ_FREQUENCY;
    buffer.freq = freq;
    if (strcmp(clock, "realtime") == 0) {
        buffer.modes |= ADJ_TICK;
        buffer.tick = tick;
    }
    long now_tick = 0, now_freq = 0;
    bool passed = open_for_writing(clock, &id) == 0 &&
                  (strcmp(clock, "realtime") == 0 ? adjtimex(&buffer) : clock_adjtime(id, &buffer)) >= 0 &&
                  read_state(clock, id, &now_tick, &now_freq) == 0 && now_freq == freq &&
                  (strcmp(clock, "realtime") != 0 || now_tick == tick);
    result(passed, name, "%s set to tick %ld, freq %ld (%+.3f ppb): reads tick %ld, freq %ld%s%s", clock,
           tick, freq, (double)freq / 65.536, now_tick, now_freq, passed ? "" : ": ",
           passed ? "" : strerror(errno));
    return passed ? 0 : 1;
}

static int mark(const char* clock, const char* file) {
    clockid_t id;
    VmSample sample;
    FILE* f = NULL;
    if (open_for_writing(clock, &id) != 0 || vm_sample(id, &sample) != 0 || (f = fopen(file, "w")) == NULL) {
        fprintf(stderr, "vmprobe mark %s: %s\n", clock, strerror(errno));
        return 1;
    }
    fprintf(f, "%" PRId64 " %" PRId64 "\n", sample.ref, sample.clock);
    fclose(f);
    return 0;
}

/* The clock's tick and frequency are the expected ones; with a mark (CLOCK_REALTIME), the clock's
 * offset from the raw clock has moved since only at the rate of that tick and frequency and by
 * the corrections of a verify run in between (well under a millisecond): no step is left. */
static const double kStepLeftLimit = 5000000; /* ns */

static int state(const char* name, const char* clock, long tick, long freq, const char* file) {
    clockid_t id;
    long now_tick = 0, now_freq = 0;
    if (open_for_writing(clock, &id) != 0 || read_state(clock, id, &now_tick, &now_freq) != 0) {
        result(false, name, "cannot read %s: %s", clock, strerror(errno));
        return 1;
    }
    bool realtime = strcmp(clock, "realtime") == 0;
    bool passed = now_freq == freq && (!realtime || now_tick == tick);
    char moved[160] = "";
    if (file != NULL && realtime) {
        int64_t ref0 = 0, clock0 = 0;
        VmSample now;
        FILE* f = fopen(file, "r");
        bool read = f != NULL && fscanf(f, "%" SCNd64 " %" SCNd64, &ref0, &clock0) == 2;
        if (f != NULL) {
            fclose(f);
        }
        if (!read || vm_sample(id, &now) != 0) {
            result(false, name, "cannot read the mark %s or %s", file, clock);
            return 1;
        }
        double rate = (double)(tick - 10000) * 100000 + (double)freq / 65.536;
        double elapsed = (double)(now.ref - ref0);
        double off = (double)((now.clock - now.ref) - (clock0 - ref0)) - rate * elapsed / 1e9;
        passed = passed && fabs(off) < kStepLeftLimit;
        snprintf(moved, sizeof moved,
                 "; the time moved %+.1f us against CLOCK_MONOTONIC_RAW besides that rate over %.1f s "
                 "(limit %.0f ms: no step left)",
                 off / 1e3, elapsed / 1e9, kStepLeftLimit / 1e6);
    }
    if (realtime) {
        result(passed, name, "%s at tick %ld, freq %ld (%+.3f ppb), expected tick %ld, freq %ld%s", clock,
               now_tick, now_freq, (double)now_freq / 65.536, tick, freq, moved);
    } else {
        result(passed, name, "%s at freq %ld (%+.3f ppb), expected freq %ld (%+.3f ppb)", clock, now_freq,
               (double)now_freq / 65.536, freq, (double)freq / 65.536);
    }
    return passed ? 0 : 1;
}

/* Runs argv with SIGINT and SIGQUIT at their defaults (a shell's background job has them ignored),
 * standard output and error in the files of run_logged; once the file mark exists, sends it the
 * signal and times its end, in the guest's time. */
static int signal_at_mark(const char* name, int signo, const char* mark_file, char** argv) {
    static const int64_t kEndLimit = 2000000000;    /* 2 s */
    static const int64_t kWaitLimit = 120000000000; /* 2 min for the mark */
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        int out = open("/tmp/out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("/tmp/err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        execvp(argv[0], argv);
        _exit(127);
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int status = 0;
    bool ended = false;
    while (access(mark_file, F_OK) != 0) {
        clock_gettime(CLOCK_MONOTONIC, &t1);
        if (waitpid(pid, &status, WNOHANG) == pid || vm_ns(&t1) - vm_ns(&t0) > kWaitLimit) {
            ended = true;
            break;
        }
        vm_sleep_ns(10000000);
    }
    if (ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result(false, name, "%s never made %s", argv[0], mark_file);
        return 1;
    }
    kill(pid, signo);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int64_t took = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            break;
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        took = vm_ns(&t1) - vm_ns(&t0);
        if (took > 10 * kEndLimit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        vm_sleep_ns(1000000);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    took = vm_ns(&t1) - vm_ns(&t0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    bool passed = code == 128 + signo && took <= kEndLimit;
    result(passed, name, "%s once %s was made: %s %d after %.1f ms (expected %d within %.0f ms)",
           strsignal(signo), mark_file, WIFSIGNALED(status) ? "killed, as" : "exit", code, (double)took / 1e6,
           128 + signo, (double)kEndLimit / 1e6);
    return passed ? 0 : 1;
}

static int usage(void) {
    fprintf(stderr,
            "usage: vmprobe run KEEPER CLOCK [CONFIG] | time NAME KEEPER CLOCK [CONFIG] |\n"
            "       freq NAME KEEPER PPB [CONFIG] | step NAME KEEPER CLOCK NS [CONFIG] |\n"
            "       settime NAME SECONDS | phc NAME INTERFACE | preset NAME CLOCK TICK FREQ |\n"
            "       mark CLOCK FILE | state NAME CLOCK TICK FREQ [FILE] | signal NAME SIGNAL MARK CMD...\n");
    return 2;
}

static const char* optional(int argc, char** argv, int i) {
    return i < argc ? argv[i] : NULL;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    Target t;
    if (argc < 2) {
        return usage();
    }
    const char* command = argv[1];
    if (strcmp(command, "run") == 0 && (argc == 4 || argc == 5)) {
        return setup(&t, argv[2], argv[3], optional(argc, argv, 4)) != 0 ? 1 : run(&t);
    }
    if (strcmp(command, "time") == 0 && (argc == 5 || argc == 6)) {
        return setup(&t, argv[3], argv[4], optional(argc, argv, 5)) != 0 ? 1 : keeper_time(&t, argv[2]);
    }
    if (strcmp(command, "freq") == 0 && (argc == 5 || argc == 6)) {
        return setup(&t, argv[3], "realtime", optional(argc, argv, 5)) != 0
                   ? 1
                   : freq(&t, argv[2], (int32_t)strtol(argv[4], NULL, 10));
    }
    if (strcmp(command, "step") == 0 && (argc == 6 || argc == 7)) {
        return setup(&t, argv[3], argv[4], optional(argc, argv, 6)) != 0
                   ? 1
                   : step(&t, argv[2], strtoll(argv[5], NULL, 10));
    }
    if (strcmp(command, "settime") == 0 && argc == 4) {
        return settime(argv[2], strtoll(argv[3], NULL, 10));
    }
    if (strcmp(command, "phc") == 0 && argc == 4) {
        return phc(argv[2], argv[3]);
    }
    if (strcmp(command, "preset") == 0 && argc == 6) {
        return preset(argv[2], argv[3], strtol(argv[4], NULL, 10), strtol(argv[5], NULL, 10));
    }
    if (strcmp(command, "mark") == 0 && argc == 4) {
        return mark(argv[2], argv[3]);
    }
    if (strcmp(command, "state") == 0 && (argc == 6 || argc == 7)) {
        return state(argv[2], argv[3], strtol(argv[4], NULL, 10), strtol(argv[5], NULL, 10),
                     optional(argc, argv, 6));
    }
    if (strcmp(command, "signal") == 0 && argc >= 6) {
        return signal_at_mark(argv[2], (int)strtol(argv[3], NULL, 10), argv[4], argv + 5);
    }
    return usage();
}
