/* Stand-ins for the C library's socket, ioctl, the process calls (kill, waitpid, waitid, pidfd_open,
 * pidfd_send_signal), two of posix_spawn's preparations and the file queries of the keeper's device
 * check (realpath, stat, readlink), defined in the test binary (which exports them), so that the
 * keeper's own calls to them bind here. Everything is forwarded to the C library except what a test
 * switches on; the calls the keeper makes are recorded. */
#ifndef QVFAKES_LIBC_INTERPOSE_H
#define QVFAKES_LIBC_INTERPOSE_H

#include <net/if.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVTEST_MAX_RECORDED 16

typedef enum qvtest_ProcessCallKind {
    qvtest_kill,
    qvtest_waitpid,
    qvtest_waitid,
    qvtest_pidfdOpen,
    qvtest_pidfdSendSignal
} qvtest_ProcessCallKind;

/* One process call: its arguments and what it returned. */
typedef struct qvtest_ProcessCall {
    qvtest_ProcessCallKind kind;
    int idType;     /* waitid's */
    long target;    /* the pid, waitid's id, or pidfd_send_signal's descriptor */
    int argument;   /* the signal (kill, pidfd_send_signal) or the options (waitpid, waitid) */
    int wantsState; /* waitpid was given a status pointer, waitid a siginfo */
    int result;     /* the return value; pidfd_open's descriptor */
    int error;      /* errno after a failure, 0 after a success */
} qvtest_ProcessCall;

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

    /* The process calls, recorded in order (the test's own calls too), then forwarded. */
    int processCalls;
    qvtest_ProcessCall process[QVTEST_MAX_RECORDED];
    /* pidfd_open fails with this errno, without asking the kernel, when it is not 0. */
    int pidfdOpenErrno;

    /* posix_spawn_file_actions_addclosefrom_np and posix_spawnattr_init fail with these error
     * numbers, without doing anything, when they are not 0. */
    int closefromError;
    int spawnattrInitError;
} qvtest_Interpose;

extern qvtest_Interpose qvtest_interpose;

/* realpath, stat and readlink: while this is set, every path under /dev/ that the file system
 * lacks is the fake device's node (fake_ptp.h), a PTP clock to the keeper's check, and so is
 * its sysfs entry (to the test's own calls too, std::filesystem's among them); paths that exist
 * keep the C library's answers. It follows the fake device's
 * hooks (fake_device.h sets it when it installs them and clears it when it restores the C
 * library's calls), not qvtest_resetInterpose. */
extern int qvtest_fakeDeviceNodes;

/* Everything forwarded, all counters zero. */
void qvtest_resetInterpose(void);

#ifdef __cplusplus
}
#endif

#endif
