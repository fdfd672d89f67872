/* Clock reads of the VM stage's own programs, independent of the kit: a clock (CLOCK_REALTIME or a
 * PTP hardware clock) read between two reads of CLOCK_MONOTONIC_RAW, the reference that no keeper
 * and no NTP adjustment moves, keeping the narrowest of several such brackets. */
#ifndef QV_VM_CLOCKS_H
#define QV_VM_CLOCKS_H

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The kernel's clock id for an open PTP device (its CLOCKFD encoding). */
#define VM_FD_TO_CLOCKID(fd) ((clockid_t)((~(unsigned int)(fd) << 3) | 3u))

/* Brackets kept per sample: the best of these is the estimate. */
#define VM_BRACKETS 16

typedef struct {
    int64_t ref;   /* CLOCK_MONOTONIC_RAW at the middle of the bracket, ns */
    int64_t clock; /* the clock read inside the bracket, ns */
    int64_t width; /* the bracket's width, ns */
} VmSample;

static inline int64_t vm_ns(const struct timespec* t) {
    return (int64_t)t->tv_sec * 1000000000 + (int64_t)t->tv_nsec;
}

/* Opens CLOCK: "realtime" or the path of a PTP device (kept open for the process's life). */
static inline int vm_open_clock(const char* name, clockid_t* id) {
    if (strcmp(name, "realtime") == 0) {
        *id = CLOCK_REALTIME;
        return 0;
    }
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "cannot open %s: %s\n", name, strerror(errno));
        return -1;
    }
    *id = VM_FD_TO_CLOCKID(fd);
    return 0;
}

/* One sample of clock `id` against `ref`: the narrowest of VM_BRACKETS brackets. */
static inline int vm_sample_against(clockid_t id, clockid_t ref, VmSample* best) {
    *best = (VmSample){0, 0, INT64_MAX};
    for (int i = 0; i < VM_BRACKETS; ++i) {
        struct timespec a, c, b;
        if (clock_gettime(ref, &a) != 0 || clock_gettime(id, &c) != 0 || clock_gettime(ref, &b) != 0) {
            return -1;
        }
        int64_t width = vm_ns(&b) - vm_ns(&a);
        if (width < best->width) {
            best->width = width;
            best->ref = vm_ns(&a) + width / 2;
            best->clock = vm_ns(&c);
        }
    }
    return 0;
}

static inline int vm_sample(clockid_t id, VmSample* best) {
    return vm_sample_against(id, CLOCK_MONOTONIC_RAW, best);
}

static inline void vm_sleep_ns(int64_t ns) {
    struct timespec t = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
    }
}

/* The clock's rate against CLOCK_MONOTONIC_RAW over `interval` ns, in ppb (no write in between). */
static inline int vm_rate(clockid_t id, int64_t interval, double* ppb) {
    VmSample s0, s1;
    if (vm_sample(id, &s0) != 0) {
        return -1;
    }
    vm_sleep_ns(interval);
    if (vm_sample(id, &s1) != 0) {
        return -1;
    }
    int64_t ref = s1.ref - s0.ref;
    *ppb = (double)((s1.clock - s0.clock) - ref) * 1e9 / (double)ref;
    return 0;
}

#endif
