/* Hosts the NIC keeper as the daemon would, without qvtk, and measures its cross-timestamped read
 * against the device's own best: it loads the keeper with dlopen, initialises it with CONFIG, opens
 * DEVICE itself and takes N pairs of readings, one qvkrmtk_getCrossTimestamp and one
 * PTP_SYS_OFFSET_EXTENDED of 5 samples (the narrowest kept, as phc2sys takes it), in alternating
 * order so that neither always reads first. The keeper's window (after - before) must be within
 * 1.2 times the device's, median against median, and its offset (time less the middle of the
 * window) within 30 ns of the device's, as the median of the pairs' differences: two readings
 * microseconds apart see the same offset, whatever the clocks' rates. One PASS/FAIL line per figure.
 * Usage: xts_host KEEPER CONFIG DEVICE N */
#include "clocks.h"

#include <dlfcn.h>
#include <inttypes.h>
#include <linux/ptp_clock.h>
#include <stdbool.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include "qvkrmtk.h"

static const double kWindowFactor = 1.2;
static const int64_t kBiasTolerance = 30; /* ns */
static const unsigned kSamples = 5;

static void result(bool passed, const char* name, const char* detail) {
    printf("%s %s: %s\n", passed ? "PASS" : "FAIL", name, detail);
    fflush(stdout);
}

static bool status_realloc(qverr_StatusRecord* record, uint32_t size) {
    if (size == 0) {
        free(record->jsonBuffer);
        record->jsonBuffer = NULL;
        record->capacity = 0;
        return true;
    }
    char* grown = realloc(record->jsonBuffer, size);
    if (grown == NULL) {
        return false;
    }
    record->jsonBuffer = grown;
    record->capacity = size;
    return true;
}

static int64_t ptp_ns(const struct ptp_clock_time* t) {
    return (int64_t)t->sec * 1000000000 + (int64_t)t->nsec;
}

/* The device's narrowest of kSamples: its window and its offset; -1 when the query failed. */
static int extended(int fd, int64_t* window, int64_t* offset) {
    struct ptp_sys_offset_extended request;
    memset(&request, 0, sizeof request);
    request.n_samples = kSamples;
    if (ioctl(fd, PTP_SYS_OFFSET_EXTENDED, &request) != 0) {
        return -1;
    }
    *window = INT64_MAX;
    for (unsigned i = 0; i < kSamples; ++i) {
        int64_t before = ptp_ns(&request.ts[i][0]), time = ptp_ns(&request.ts[i][1]);
        int64_t after = ptp_ns(&request.ts[i][2]);
        if (after >= before && after - before < *window) {
            *window = after - before;
            *offset = time - (before + (after - before) / 2);
        }
    }
    return *window == INT64_MAX ? -1 : 0;
}

static int compare(const void* a, const void* b) {
    int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

static int64_t median(int64_t* values, int n) {
    qsort(values, (size_t)n, sizeof *values, compare);
    return values[(n - 1) / 2];
}

static const char* method_name(int32_t method) {
    switch (method) {
    case qvkrmtk_crossTimestampSystemClock:
        return "system clock";
    case qvkrmtk_crossTimestampPrecise:
        return "PTP_SYS_OFFSET_PRECISE";
    case qvkrmtk_crossTimestampExtended:
        return "PTP_SYS_OFFSET_EXTENDED";
    case qvkrmtk_crossTimestampOffset:
        return "PTP_SYS_OFFSET";
    case qvkrmtk_crossTimestampBracket:
        return "clock_gettime bracket";
    default:
        return "unknown";
    }
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc != 5) {
        fprintf(stderr, "usage: xts_host KEEPER CONFIG DEVICE N\n");
        return 2;
    }
    const int n = atoi(argv[4]);
    char detail[1024];
    int fd = open(argv[3], O_RDONLY | O_CLOEXEC);
    void* keeper = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    void (*init)(const char*, qverr_StatusRecord*) =
        keeper
            ? (void (*)(const char*, qverr_StatusRecord*))dlsym(keeper, "qvkrmtk_initializeWithPluginConfig")
            : NULL;
    void (*cross_read)(qvkrmtk_CrossTimestamp*, qverr_StatusRecord*) =
        keeper ? (void (*)(qvkrmtk_CrossTimestamp*, qverr_StatusRecord*))dlsym(keeper,
                                                                               "qvkrmtk_getCrossTimestamp")
               : NULL;
    void (*finalize)(void) = keeper ? (void (*)(void))dlsym(keeper, "qvkrmtk_finalize") : NULL;
    if (fd < 0 || init == NULL || cross_read == NULL || finalize == NULL || n < 1) {
        snprintf(detail, sizeof detail, "cannot open %s or load %s with its cross-timestamped read: %s",
                 argv[3], argv[1], keeper ? "an export is missing" : dlerror());
        result(false, "cross-timestamped read window", detail);
        return 1;
    }
    qverr_StatusRecord status = {0, 0, status_realloc, NULL};
    init(argv[2], &status);
    int64_t* windows = calloc((size_t)n, sizeof *windows);
    int64_t* own = calloc((size_t)n, sizeof *own);
    int64_t* biases = calloc((size_t)n, sizeof *biases);
    int taken = 0;
    int32_t method = 0;
    for (int i = 0; i < n && status.code == 0; ++i) {
        qvkrmtk_CrossTimestamp r;
        int64_t window = 0, offset = 0;
        int failed = 0;
        if (i % 2 == 0) {
            cross_read(&r, &status);
            failed = extended(fd, &window, &offset);
        } else {
            failed = extended(fd, &window, &offset);
            cross_read(&r, &status);
        }
        if (failed != 0 || status.code != 0) {
            break;
        }
        windows[taken] = r.after - r.before;
        own[taken] = window;
        biases[taken] = (r.time - (r.before + (r.after - r.before) / 2)) - offset;
        method = r.method;
        ++taken;
    }
    if (taken < n) {
        snprintf(detail, sizeof detail,
                 "after %d of %d pairs: keeper status %" PRId32 ", PTP_SYS_OFFSET_EXTENDED %s", taken, n,
                 status.code, strerror(errno));
        result(false, "cross-timestamped read window", detail);
        return 1;
    }
    int64_t keeper_window = median(windows, n), own_window = median(own, n), bias = median(biases, n);
    bool window_ok = (double)keeper_window <= kWindowFactor * (double)own_window;
    snprintf(detail, sizeof detail,
             "median of %d: %" PRId64 " ns by %s, PTP_SYS_OFFSET_EXTENDED's own best of %u %" PRId64
             " ns, ratio %.2f (tolerance %.1f)",
             n, keeper_window, method_name(method), kSamples, own_window,
             own_window ? (double)keeper_window / (double)own_window : 0.0, kWindowFactor);
    result(window_ok, "cross-timestamped read window", detail);
    bool bias_ok = llabs(bias) <= kBiasTolerance;
    snprintf(detail, sizeof detail,
             "the keeper's offset less PTP_SYS_OFFSET_EXTENDED's, median of %d pairs: %+" PRId64
             " ns (tolerance ±%" PRId64 ")",
             n, bias, kBiasTolerance);
    result(bias_ok, "cross-timestamped read bias", detail);
    finalize();
    status_realloc(&status, 0);
    return window_ok && bias_ok ? 0 : 1;
}
