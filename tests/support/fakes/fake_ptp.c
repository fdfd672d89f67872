#define _GNU_SOURCE
#include "fake_ptp.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/ethtool.h>
#include <linux/ptp_clock.h>
#include <linux/sockios.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

qvfake_Ptp qvfake_ptp;

void qvfake_resetPtp(qvfake_Ptp* ptp) {
    memset(ptp, 0, sizeof *ptp);
    ptp->openErrno = ENOENT;
    ptp->lastFd = -1;
    ptp->maxAdj = 100000;
    ptp->deviceTime.tv_sec = 10;
    ptp->deviceTime.tv_nsec = 999999800;
    ptp->realtime.tv_sec = 1700000000;
    ptp->realtime.tv_nsec = 123456789;
}

/* In unsigned arithmetic, so that the shift is defined. */
clockid_t qvfake_clockOfDescriptor(int fd) {
    return (clockid_t)((~(unsigned)fd << 3) | 3u);
}

int qvfake_descriptorOfClock(clockid_t clock) {
    return ~((int)clock >> 3);
}

int qvfake_isDescriptorClock(clockid_t clock) {
    return clock < 0 && (clock & 7) == 3;
}

struct ifreq* qvfake_tsInfoQuery(unsigned long request, void* argument) {
    if (request != SIOCETHTOOL || argument == NULL) {
        return NULL;
    }
    struct ifreq* query = argument;
    const struct ethtool_ts_info* info = (const struct ethtool_ts_info*)query->ifr_data;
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

int qvfake_ptpQuery(const qvfake_Ptp* ptp, unsigned long request, void* argument, int* result) {
    struct ifreq* query = qvfake_tsInfoQuery(request, argument);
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
    while (fcntl(fd, F_GETFD) != -1) {
        ++fd;
    }
    return fd;
}

/* Whether the descriptor is one that the device took with it when it went away. Only the last
 * descriptor handed out can be newer than the loss; it is recognised by the count of opens, not by
 * its number, which a new open usually takes over from the closed lost one. */
static int failLost(const qvfake_Ptp* ptp, int fd) {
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
    ++ptp->openCount;
    switch (ptp->openAnswer) {
    case qvfake_openDevNull:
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

int qvfake_ptpIoctl(qvfake_Ptp* ptp, int fd, unsigned long request, void* argument) {
    if (failLost(ptp, fd)) {
        return -1;
    }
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
    if (!realtime && failLost(ptp, qvfake_descriptorOfClock(clock))) {
        return -1;
    }
    const int error = realtime ? ptp->realtimeErrno : ptp->deviceGettimeErrno;
    if (error != 0) {
        return fail(error);
    }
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
    if (buffer->modes == 0) {
        memset(buffer, 0, sizeof *buffer);
    }
    return TIME_OK;
}

static int hookOpen(const char* path, int flags, ...) {
    return qvfake_ptpOpen(&qvfake_ptp, path, flags);
}

static int hookIoctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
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

const qvkrmtk_Hooks qvfake_ptpHooks = {hookGettime, hookSettime, hookAdjtime, hookOpen, hookIoctl, NULL};
