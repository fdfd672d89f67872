/* The one model of the tests' PTP world: a network interface that answers the ethtool query for its
 * PTP hardware clock, and that clock's device, /dev/ptpN, answering open, the capability query and
 * the clock calls on its CLOCKFD clock id. In C, without allocation and without a record of the
 * calls, so that every form can stand on it: the recording device of fake_device.h linked into a
 * test binary, the preloaded library of fake_phc.c, and the allocation sweeps' C host, which hooks
 * qvfake_ptpHooks into the keeper. */
#ifndef QVFAKES_FAKE_PTP_H
#define QVFAKES_FAKE_PTP_H

#include <linux/ptp_clock.h>
#include <net/if.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <sys/types.h>
#include <time.h>

#include "qvkrmtk_exports.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What an open of the device hands out. */
typedef enum qvfake_OpenAnswer {
    qvfake_openDevNull,       /* a descriptor of /dev/null, which the keeper must close */
    qvfake_openClosedNumber,  /* a descriptor number that is not open, so that close fails */
    qvfake_openHighestNumber, /* INT_MAX, which is not open either */
    qvfake_openFail           /* -1 with openErrno */
} qvfake_OpenAnswer;

typedef struct qvfake_Ptp {
    /* The interface query (SIOCETHTOOL with ETHTOOL_GET_TS_INFO) of the interface named
     * interfaceName (any name when it is empty): phcIndex, or a failure with tsInfoErrno. */
    char interfaceName[IFNAMSIZ];
    int phcIndex;
    int tsInfoErrno;

    /* The device's open; openCount counts every call, lastFd is the descriptor handed out last. */
    qvfake_OpenAnswer openAnswer;
    int openErrno;
    int lastFd;
    size_t openCount;

    /* PTP_CLOCK_GETCAPS answers max_adj (the rest zero), or fails with capsErrno; every request on
     * the device but it and the three offset queries below fails with ENOTTY. */
    int maxAdj;
    int capsErrno;

    /* The offset queries PTP_SYS_OFFSET_PRECISE, PTP_SYS_OFFSET_EXTENDED and PTP_SYS_OFFSET answer, or
     * fail with their errno when it is not 0 (EOPNOTSUPP or ENOTTY for a device or kernel without
     * them); more samples than PTP_MAX_SAMPLES (or, for EXTENDED, a reserved field set) fail with
     * EINVAL. The samples follow one another: sample i reads the system clock at realtime plus the
     * widths of the samples before it and again sampleWidths[i] ns later, and the device at
     * deviceTime plus the same offset and half its width; PRECISE gives realtime and deviceTime.
     * With readClock set, every reading is a read of it, in the kernel's order. */
    int preciseErrno;
    int extendedErrno;
    int offsetErrno;
    long long sampleWidths[PTP_MAX_SAMPLES];

    /* clock_gettime of the device and of CLOCK_REALTIME: the times below, or, when readClock is
     * set, what it reads of CLOCK_REALTIME for both; each fails with its errno when that is not 0. */
    struct timespec deviceTime;
    int deviceGettimeErrno;
    struct timespec realtime;
    int realtimeErrno;
    int (*readClock)(clockid_t clock, struct timespec* time);

    /* clock_settime and clock_adjtime succeed without changing anything, or fail with these. */
    int settimeErrno;
    int adjtimeErrno;

    /* The device going away (the NIC unbound or reset) and coming back: while lostErrno is not 0,
     * the device calls on every descriptor of the first lostOpens opens fail with it; a later
     * open gives a working descriptor again. */
    int lostErrno;
    size_t lostOpens;
} qvfake_Ptp;

/* The device's node, as the keeper examines it before it opens the device (realpath, stat, and
 * readlink of its sysfs entry): a character device of this number, which no driver is given,
 * whose sysfs subsystem link /sys/dev/char/MAJOR:MINOR/subsystem leads to the ptp class. A form
 * answers those calls with the functions below for the paths it takes as the node. */
#define QVFAKE_PTP_NODE_MAJOR 4095u
#define QVFAKE_PTP_NODE_MINOR 1048575u

/* Whether path is /dev/ptpN with N the device's phcIndex. */
int qvfake_isNodePath(const qvfake_Ptp* ptp, const char* path);
/* stat's record of the node: a character device, mode 0600, owned by root. */
void qvfake_nodeStat(struct stat* info);
/* 1 when path is the node's sysfs subsystem link, with its text in buffer (cut to size, without
 * a NUL, as readlink gives it) and readlink's result in *result; 0 for any other path. */
int qvfake_nodeLink(const char* path, char* buffer, size_t size, ssize_t* result);

/* The device that the hooks below and qvfake_ptpHooks answer for. */
extern qvfake_Ptp qvfake_ptp;

/* The tests' device: any interface with PHC 0, opens of /dev/null, max_adj 100000, the device at
 * 10.999999800 s and CLOCK_REALTIME at 1700000000.123456789 s, every call succeeding. */
void qvfake_resetPtp(qvfake_Ptp* ptp);

/* The kernel's clock id of a descriptor (FD_TO_CLOCKID) and the descriptor of a clock id. */
clockid_t qvfake_clockOfDescriptor(int fd);
int qvfake_descriptorOfClock(clockid_t clock);
/* Whether the clock id is a CLOCKFD one, as the device's are. */
int qvfake_isDescriptorClock(clockid_t clock);

/* The interface query: the request of an ioctl when it is SIOCETHTOOL with ETHTOOL_GET_TS_INFO,
 * else null; and its answer, phcIndex in the record or a failure with error (not 0), as the
 * result of ioctl. */
struct ifreq* qvfake_tsInfoQuery(unsigned long request, void* argument);
int qvfake_answerTsInfo(struct ifreq* query, int phcIndex, int error);

/* 1 when request and argument are an ETHTOOL_GET_TS_INFO query of ptp's interface, answered,
 * with *result set to what ioctl returns; 0 for any other request, which the caller passes on. */
int qvfake_ptpQuery(const qvfake_Ptp* ptp, unsigned long request, void* argument, int* result);

/* Whether request is one of the three offset queries. */
int qvfake_isOffsetQuery(unsigned long request);

/* The device's calls, as the keeper's system call table makes them. */
int qvfake_ptpOpen(qvfake_Ptp* ptp, const char* path, int flags);
int qvfake_ptpIoctl(qvfake_Ptp* ptp, int fd, unsigned long request, void* argument);
int qvfake_ptpGettime(qvfake_Ptp* ptp, clockid_t clock, struct timespec* time);
int qvfake_ptpSettime(qvfake_Ptp* ptp, clockid_t clock, const struct timespec* time);
int qvfake_ptpAdjtime(qvfake_Ptp* ptp, clockid_t clock, struct timex* buffer);

/* Hooks of the keeper's system call table answered by qvfake_ptp: open, ioctl, clock_gettime,
 * clock_settime and clock_adjtime (adjtimex left null). */
extern const qvkrmtk_Hooks qvfake_ptpHooks;

#ifdef __cplusplus
}
#endif

#endif
