/*
 * Models a PTP clock device in memory: open, ioctl and the clock calls are answered from the
 * fields of a qvfake_Ptp, which a test sets to choose values or errors. An open stores the
 * descriptor and counts itself, and later calls use both to tell a lost descriptor from a live
 * one. A loss is checked first, then the chosen error, then the answer is given. Setting or
 * stepping the clock changes no stored time. The hooks at the end bind all this to the one shared
 * qvfake_ptp, which needs qvfake_resetPtp() for its defaults.
 */
#define _GNU_SOURCE
#include "fake_ptp.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/ethtool.h>
#include <linux/ptp_clock.h>
#include <linux/sockios.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

qvfake_Ptp qvfake_ptp;

void qvfake_resetPtp(qvfake_Ptp* ptp) {
    memset(ptp, 0, sizeof *ptp);
    ptp->openErrno = ENOENT;
    ptp->lastFd = -1;
    ptp->maxAdj = 100000;
    ptp->deviceTime.tv_sec = 10;
    /* Only 200 ns short of the next second, so that small offsets carry: 250 ns later the device
       reads 11 s and 50 ns. */
    ptp->deviceTime.tv_nsec = 999999800;
    ptp->realtime.tv_sec = 1700000000;
    ptp->realtime.tv_nsec = 123456789;
}

int qvfake_isNodePath(const qvfake_Ptp* ptp, const char* path) {
    /* The node follows phcIndex: with 3, only "/dev/ptp3" matches. */
    char node[32];
    snprintf(node, sizeof node, "/dev/ptp%d", ptp->phcIndex);
    return strcmp(path, node) == 0;
}

void qvfake_nodeStat(struct stat* info) {
    memset(info, 0, sizeof *info);
    info->st_mode = S_IFCHR | 0600;
    info->st_nlink = 1;
    /* The same numbers form the /sys path that qvfake_nodeLink() answers, so the two must change
       together. */
    info->st_rdev = makedev(QVFAKE_PTP_NODE_MAJOR, QVFAKE_PTP_NODE_MINOR);
    info->st_blksize = 4096;
}

int qvfake_nodeLink(const char* path, char* buffer, size_t size, ssize_t* result) {
    char entry[64];
    snprintf(entry, sizeof entry, "/sys/dev/char/%u:%u/subsystem", QVFAKE_PTP_NODE_MAJOR,
             QVFAKE_PTP_NODE_MINOR);
    /* Returning 0 means the path is not the node's and *result is untouched; 1 means it was
       answered. */
    if (strcmp(path, entry) != 0) {
        return 0;
    }
    /* As the kernel's link of a PTP clock on a PCI network card reads. */
    static const char target[] = "../../../../class/ptp";
    /* As with readlink, a short buffer cuts the text and no NUL is written, so the caller must go
       by the length. */
    const size_t length = sizeof target - 1 < size ? sizeof target - 1 : size;
    memcpy(buffer, target, length);
    *result = (ssize_t)length;
    return 1;
}

/* In unsigned arithmetic, so that the shift is defined. */
clockid_t qvfake_clockOfDescriptor(int fd) {
    /* Descriptor 3 gives ~3 = -4, shifted to -32, and with the low bits 3 set, -29. */
    return (clockid_t)((~(unsigned)fd << 3) | 3u);
}

int qvfake_descriptorOfClock(clockid_t clock) {
    /* The way back: -29 >> 3 is -4, and ~-4 is 3. The shift drops the three low bits and keeps the
       sign. */
    return ~((int)clock >> 3);
}

int qvfake_isDescriptorClock(clockid_t clock) {
    /* CPU-time clock ids of processes and threads are negative too, but their low three bits are
       never 3. */
    return clock < 0 && (clock & 7) == 3;
}

struct ifreq* qvfake_tsInfoQuery(unsigned long request, void* argument) {
    if (request != SIOCETHTOOL || argument == NULL) {
        return NULL;
    }
    struct ifreq* query = argument;
    const struct ethtool_ts_info* info = (const struct ethtool_ts_info*)query->ifr_data;
    /* SIOCETHTOOL carries many commands, so the first word of the data decides whether this is the
       timestamping query. */
    return info != NULL && info->cmd == ETHTOOL_GET_TS_INFO ? query : NULL;
}

int qvfake_answerTsInfo(struct ifreq* query, int phcIndex, int error) {
    if (error != 0) {
        errno = error;
        return -1;
    }
    ((struct ethtool_ts_info*)query->ifr_data)->phc_index = phcIndex;
    return 0;
}

/* The return value says whether the query was meant for this device; what the ioctl itself returns
   goes to *result, so a chosen error still counts as answered. */
int qvfake_ptpQuery(const qvfake_Ptp* ptp, unsigned long request, void* argument, int* result) {
    struct ifreq* query = qvfake_tsInfoQuery(request, argument);
    /* An empty interfaceName accepts a query for any interface. The comparison is bounded because
       a name that fills ifr_name has no NUL. */
    if (query == NULL ||
        (ptp->interfaceName[0] != '\0' && strncmp(query->ifr_name, ptp->interfaceName, IFNAMSIZ) != 0)) {
        return 0;
    }
    *result = qvfake_answerTsInfo(query, ptp->phcIndex, ptp->tsInfoErrno);
    return 1;
}

/* A number far above anything the process opens itself, so nothing takes it between the keeper's
 * open and its close. */
static int closedDescriptorNumber(void) {
    int fd = 987;
    /* F_GETFD fails on a number that is not open, which ends the search. */
    while (fcntl(fd, F_GETFD) != -1) {
        ++fd;
    }
    return fd;
}

/* Whether the descriptor is one that the device took with it when it went away. Only the last
 * descriptor handed out can be newer than the loss; it is recognised by the count of opens, not by
 * its number, which a new open usually takes over from the closed lost one. */
static int failLost(const qvfake_Ptp* ptp, int fd) {
    /* With lostOpens 1, each descriptor fails while openCount is 1; after a second open the one in
       lastFd works again. */
    if (ptp->lostErrno == 0 || (fd == ptp->lastFd && ptp->openCount > ptp->lostOpens)) {
        return 0;
    }
    errno = ptp->lostErrno;
    return 1;
}

static int fail(int error) {
    errno = error;
    return -1;
}

int qvfake_ptpOpen(qvfake_Ptp* ptp, const char* path, int flags) {
    (void)path;
    (void)flags;
    /* Failed opens count as well, since the count goes up before the answer is chosen. */
    ++ptp->openCount;
    switch (ptp->openAnswer) {
    case qvfake_openDevNull:
        /* A real descriptor, so that the keeper's close succeeds and a leaked one shows among the
           process's open descriptors. */
        ptp->lastFd = open("/dev/null", O_RDWR | O_CLOEXEC);
        break;
    case qvfake_openClosedNumber:
        ptp->lastFd = closedDescriptorNumber();
        break;
    case qvfake_openHighestNumber:
        ptp->lastFd = INT_MAX;
        break;
    case qvfake_openFail:
        return fail(ptp->openErrno);
    }
    return ptp->lastFd;
}

/* One reading of the system clock or the device: fixed, at the given offset in ns, or read. */
static void readAt(const qvfake_Ptp* ptp, struct timespec base, long long offset,
                   struct ptp_clock_time* out) {
    struct timespec time = base;
    /* With a live clock the time has passed by itself between readings, so the modelled offset is
       dropped. */
    if (ptp->readClock != NULL) {
        ptp->readClock(CLOCK_REALTIME, &time);
        offset = 0;
    }
    /* Division truncates towards zero, so a negative offset can leave negative nanoseconds: 100 ns
       with offset -250 gives -150, which becomes 999999850 and one second less. One borrow is
       enough, as the remainder stays above -1000000000. */
    long long nanoseconds = (long long)time.tv_nsec + offset % 1000000000;
    long long seconds = (long long)time.tv_sec + offset / 1000000000 + nanoseconds / 1000000000;
    nanoseconds %= 1000000000;
    if (nanoseconds < 0) {
        nanoseconds += 1000000000;
        seconds -= 1;
    }
    out->sec = seconds;
    out->nsec = (unsigned)nanoseconds;
    out->reserved = 0;
}

/* The system clock and the device around sample i, which starts start ns after the first: before,
 * device, after. Gives where the next sample starts. */
static long long readSample(const qvfake_Ptp* ptp, unsigned i, long long start, struct ptp_clock_time* before,
                            struct ptp_clock_time* device, struct ptp_clock_time* after) {
    const long long width = ptp->sampleWidths[i];
    if (before != NULL) {
        readAt(ptp, ptp->realtime, start, before);
    }
    /* The device is read halfway: a sample of width 100 starting at 0 has readings at 0, 50 and
       100, and the next starts at 100. */
    readAt(ptp, ptp->deviceTime, start + width / 2, device);
    readAt(ptp, ptp->realtime, start + width, after);
    return start + width;
}

static int reservedSet(const unsigned int reserved[3]) {
    return reserved[0] != 0 || reserved[1] != 0 || reserved[2] != 0;
}

static int answerOffsetQuery(const qvfake_Ptp* ptp, unsigned long request, void* argument) {
    /* A request that is neither of the two named here is taken for PTP_SYS_OFFSET, so the caller
       must check with qvfake_isOffsetQuery() first. */
    if (request == PTP_SYS_OFFSET_PRECISE) {
        if (ptp->preciseErrno != 0) {
            return fail(ptp->preciseErrno);
        }
        struct ptp_sys_offset_precise* answer = argument;
        readAt(ptp, ptp->deviceTime, 0, &answer->device);
        if (ptp->readClock != NULL) {
            answer->sys_realtime = answer->device; /* latched together */
        } else {
            readAt(ptp, ptp->realtime, 0, &answer->sys_realtime);
        }
        memset(&answer->sys_monoraw, 0, sizeof answer->sys_monoraw);
        return 0;
    }
    if (request == PTP_SYS_OFFSET_EXTENDED) {
        struct ptp_sys_offset_extended* answer = argument;
        if (ptp->extendedErrno != 0) {
            return fail(ptp->extendedErrno);
        }
        /* Checked before the loop, which would otherwise write past the end of ts. Reserved words
           must be zero, as the kernel demands. */
        if (answer->n_samples > PTP_MAX_SAMPLES || reservedSet(answer->rsv)) {
            return fail(EINVAL);
        }
        long long start = 0;
        for (unsigned i = 0; i < answer->n_samples; ++i) {
            start = readSample(ptp, i, start, &answer->ts[i][0], &answer->ts[i][1], &answer->ts[i][2]);
        }
        return 0;
    }
    struct ptp_sys_offset* answer = argument;
    if (ptp->offsetErrno != 0) {
        return fail(ptp->offsetErrno);
    }
    if (answer->n_samples > PTP_MAX_SAMPLES) {
        return fail(EINVAL);
    }
    /* Interleaved: the after-reading of one sample is the before-reading of the next. */
    long long start = 0;
    /* Fills 2n + 1 entries: widths 100 and 60 give readings at 0, 50, 100, 130 and 160, with the
       device at the odd indexes. */
    for (unsigned i = 0; i < answer->n_samples; ++i) {
        start = readSample(ptp, i, start, i == 0 ? &answer->ts[0] : NULL, &answer->ts[2 * i + 1],
                           &answer->ts[2 * i + 2]);
    }
    /* Without samples the loop writes nothing, but the layout still has its one system reading. */
    if (answer->n_samples == 0) {
        readAt(ptp, ptp->realtime, 0, &answer->ts[0]);
    }
    return 0;
}

int qvfake_isOffsetQuery(unsigned long request) {
    return request == PTP_SYS_OFFSET_PRECISE || request == PTP_SYS_OFFSET_EXTENDED ||
           request == PTP_SYS_OFFSET;
}

int qvfake_ptpIoctl(qvfake_Ptp* ptp, int fd, unsigned long request, void* argument) {
    if (failLost(ptp, fd)) {
        return -1;
    }
    if (qvfake_isOffsetQuery(request)) {
        return answerOffsetQuery(ptp, request, argument);
    }
    /* ENOTTY is the usual answer of a device to a request it does not know. */
    if (request != PTP_CLOCK_GETCAPS) {
        return fail(ENOTTY);
    }
    if (ptp->capsErrno != 0) {
        return fail(ptp->capsErrno);
    }
    struct ptp_clock_caps* caps = argument;
    memset(caps, 0, sizeof *caps);
    caps->max_adj = ptp->maxAdj;
    return 0;
}

int qvfake_ptpGettime(qvfake_Ptp* ptp, clockid_t clock, struct timespec* time) {
    const int realtime = clock == CLOCK_REALTIME;
    /* The system clock outlives the device, so a loss affects only the other clock ids, which are
       taken as descriptors. */
    if (!realtime && failLost(ptp, qvfake_descriptorOfClock(clock))) {
        return -1;
    }
    const int error = realtime ? ptp->realtimeErrno : ptp->deviceGettimeErrno;
    if (error != 0) {
        return fail(error);
    }
    /* A live clock serves both ids, so device and system time then differ only by the time between
       the calls. */
    if (ptp->readClock != NULL) {
        return ptp->readClock(CLOCK_REALTIME, time);
    }
    *time = realtime ? ptp->realtime : ptp->deviceTime;
    return 0;
}

int qvfake_ptpSettime(qvfake_Ptp* ptp, clockid_t clock, const struct timespec* time) {
    (void)time;
    if (clock != CLOCK_REALTIME && failLost(ptp, qvfake_descriptorOfClock(clock))) {
        return -1;
    }
    /* The time is not stored: a later read still gives deviceTime or realtime as the test set it. */
    return ptp->settimeErrno != 0 ? fail(ptp->settimeErrno) : 0;
}

/* A read (modes 0) finds the device at rest: every field zero, TIME_OK. */
int qvfake_ptpAdjtime(qvfake_Ptp* ptp, clockid_t clock, struct timex* buffer) {
    if (failLost(ptp, qvfake_descriptorOfClock(clock))) {
        return -1;
    }
    if (ptp->adjtimeErrno != 0) {
        return fail(ptp->adjtimeErrno);
    }
    /* The record of a step or an adjustment is left as the caller filled it. */
    if (buffer->modes == 0) {
        memset(buffer, 0, sizeof *buffer);
    }
    return TIME_OK;
}

/* Hooks are plain function pointers without a context argument, so these wrappers supply the
   shared model. */
static int hookOpen(const char* path, int flags, ...) {
    return qvfake_ptpOpen(&qvfake_ptp, path, flags);
}

static int hookIoctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    /* Taken as a pointer whatever the request, so a call through this hook must pass a third
       argument. */
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return qvfake_ptpIoctl(&qvfake_ptp, fd, request, argument);
}

static int hookGettime(clockid_t clock, struct timespec* time) {
    return qvfake_ptpGettime(&qvfake_ptp, clock, time);
}

static int hookSettime(clockid_t clock, const struct timespec* time) {
    return qvfake_ptpSettime(&qvfake_ptp, clock, time);
}

static int hookAdjtime(clockid_t clock, struct timex* buffer) {
    return qvfake_ptpAdjtime(&qvfake_ptp, clock, buffer);
}

/* The entries go by position. The last, for adjtimex, stays empty: this model covers the device,
   not the tuning of the system clock. */
const qvkrmtk_Hooks qvfake_ptpHooks = {hookGettime, hookSettime, hookAdjtime, hookOpen, hookIoctl, NULL};
