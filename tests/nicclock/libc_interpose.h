/* Stand-ins for the C library's socket, ioctl, kill and waitpid, defined in the test binary (which
 * exports them), so that the keeper's own calls to them bind here. Everything is forwarded to the
 * C library except what a test switches on; the calls the keeper makes are recorded. */
#ifndef NICCLOCK_TEST_LIBC_INTERPOSE_H
#define NICCLOCK_TEST_LIBC_INTERPOSE_H

#include <net/if.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVTEST_MAX_RECORDED 16

typedef struct qvtest_Interpose {
    /* socket(AF_UNIX, SOCK_DGRAM, 0): counted; fails with socketErrno when that is not 0. */
    int socketCalls;
    int socketErrno;
    int lastSocket; /* descriptor handed out by the last counted call, -1 before any */

    /* ioctl(SIOCETHTOOL) with ETHTOOL_GET_TS_INFO: counted and recorded always; answered here
     * instead of by the kernel when answerTsInfo is set: with phcIndex, or failing with
     * tsInfoErrno when that is not 0. */
    int tsInfoCalls;
    int answerTsInfo;
    int phcIndex;
    int tsInfoErrno;
    char lastName[IFNAMSIZ]; /* ifr_name of the last query, all 16 bytes */
    int lastRecordZeroed;    /* the ethtool_ts_info held only the command when it arrived */
    int lastSocketMatched;   /* the query went to the last counted socket */

    /* kill and waitpid: recorded, then forwarded. */
    int killCalls;
    pid_t killPid[QVTEST_MAX_RECORDED];
    int killSignal[QVTEST_MAX_RECORDED];
    int waitCalls;
    pid_t waitPid[QVTEST_MAX_RECORDED];
    int waitStatusWanted[QVTEST_MAX_RECORDED];
    int waitOptions[QVTEST_MAX_RECORDED];
} qvtest_Interpose;

extern qvtest_Interpose qvtest_interpose;

/* Everything forwarded, all counters zero. */
void qvtest_resetInterpose(void);

#ifdef __cplusplus
}
#endif

#endif
