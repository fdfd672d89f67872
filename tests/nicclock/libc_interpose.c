/*
 * Stands between the keeper and the C library for four calls. Each definition looks up its
 * successor on first use, notes the calls it watches in qvtest_interpose, then forwards them or
 * gives the answer a test has switched on. That one record holds both the switches and the
 * results, so a reset clears both. A counted socket leaves its descriptor there for a later ioctl
 * to be compared with. _GNU_SOURCE has to precede the includes, as dlfcn.h declares RTLD_NEXT only
 * with it.
 */
#define _GNU_SOURCE
#include "libc_interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#define EXPORTED __attribute__((visibility("default")))

qvtest_Interpose qvtest_interpose = {.lastSocket = -1};

void qvtest_resetInterpose(void) {
    memset(&qvtest_interpose, 0, sizeof qvtest_interpose);
    /* Zero is a valid descriptor, so the cleared field would match a query on descriptor 0. */
    qvtest_interpose.lastSocket = -1;
}

/* The next definition after this executable's: the C library's, or a sanitizer's interceptor. */
static void* nextDefinition(const char* name) {
    /* RTLD_NEXT skips this object; a lookup from the start could find the caller itself and
       recurse. */
    return dlsym(RTLD_NEXT, name);
}

EXPORTED int socket(int domain, int type, int protocol) {
    typedef int (*SocketFn)(int, int, int);
    static SocketFn next;
    if (next == NULL) {
        next = (SocketFn)nextDefinition("socket");
    }
    /* The match is exact: a type of SOCK_DGRAM | SOCK_CLOEXEC is forwarded uncounted. */
    if (domain != AF_UNIX || type != SOCK_DGRAM || protocol != 0) {
        return next(domain, type, protocol);
    }
    ++qvtest_interpose.socketCalls;
    if (qvtest_interpose.socketErrno != 0) {
        errno = qvtest_interpose.socketErrno;
        return -1;
    }
    qvtest_interpose.lastSocket = next(domain, type, protocol);
    return qvtest_interpose.lastSocket;
}

static int onlyCommandSet(const struct ethtool_ts_info* info) {
    struct ethtool_ts_info expected;
    memset(&expected, 0, sizeof expected);
    expected.cmd = ETHTOOL_GET_TS_INFO;
    return memcmp(info, &expected, sizeof expected) == 0;
}

EXPORTED int ioctl(int fd, unsigned long request, ...) {
    typedef int (*IoctlFn)(int, unsigned long, ...);
    static IoctlFn next;
    if (next == NULL) {
        next = (IoctlFn)nextDefinition("ioctl");
    }
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);

    if (request == SIOCETHTOOL && argument != NULL) {
        struct ifreq* ifr = (struct ifreq*)argument;
        struct ethtool_ts_info* info = (struct ethtool_ts_info*)ifr->ifr_data;
        /* Ethtool requests share SIOCETHTOOL and begin with their command, so cmd is checked
           before the record is taken for a timestamp query. */
        if (info != NULL && info->cmd == ETHTOOL_GET_TS_INFO) {
            ++qvtest_interpose.tsInfoCalls;
            memcpy(qvtest_interpose.lastName, ifr->ifr_name, IFNAMSIZ);
            /* Has to run before phc_index is filled in below, which would make the comparison
               fail. */
            qvtest_interpose.lastRecordZeroed = onlyCommandSet(info);
            qvtest_interpose.lastSocketMatched = fd == qvtest_interpose.lastSocket;
            if (qvtest_interpose.answerTsInfo) {
                if (qvtest_interpose.tsInfoErrno != 0) {
                    errno = qvtest_interpose.tsInfoErrno;
                    return -1;
                }
                info->phc_index = qvtest_interpose.phcIndex;
                return 0;
            }
        }
    }
    return next(fd, request, argument);
}

EXPORTED int kill(pid_t pid, int signal) {
    typedef int (*KillFn)(pid_t, int);
    static KillFn next;
    if (next == NULL) {
        next = (KillFn)nextDefinition("kill");
    }
    /* Calls past the arrays are still counted: after 17 calls killCalls is 17, with 16 entries
       stored. */
    if (qvtest_interpose.killCalls < QVTEST_MAX_RECORDED) {
        qvtest_interpose.killPid[qvtest_interpose.killCalls] = pid;
        qvtest_interpose.killSignal[qvtest_interpose.killCalls] = signal;
    }
    ++qvtest_interpose.killCalls;
    return next(pid, signal);
}

EXPORTED pid_t waitpid(pid_t pid, int* status, int options) {
    typedef pid_t (*WaitpidFn)(pid_t, int*, int);
    static WaitpidFn next;
    if (next == NULL) {
        next = (WaitpidFn)nextDefinition("waitpid");
    }
    if (qvtest_interpose.waitCalls < QVTEST_MAX_RECORDED) {
        qvtest_interpose.waitPid[qvtest_interpose.waitCalls] = pid;
        qvtest_interpose.waitStatusWanted[qvtest_interpose.waitCalls] = status != NULL;
        qvtest_interpose.waitOptions[qvtest_interpose.waitCalls] = options;
    }
    /* Counted before forwarding, so a wait that blocks or fails is recorded too, and each WNOHANG
       poll takes an entry. */
    ++qvtest_interpose.waitCalls;
    return next(pid, status, options);
}
