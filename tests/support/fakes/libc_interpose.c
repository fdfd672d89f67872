/*
 * Defines C library functions again in the test executable, so that calls arrive here first and
 * are then recorded, forwarded or answered as a test's switches say. Each wrapper looks up the
 * following definition on its first call and keeps the pointer in a static. The process calls take
 * a slot with recordCall, forward, and complete it with finishCall. socket and ioctl share
 * lastSocket, which ties a query to the socket it went out on. The path functions depend on
 * qvtest_fakeDeviceNodes alone and borrow the node's answers from the fake PTP device.
 */
#define _GNU_SOURCE
#include "libc_interpose.h"

#include "fake_ptp.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <linux/ethtool.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#define EXPORTED __attribute__((visibility("default")))

/* The -1 matters before the first reset too: 0 is a valid descriptor, so a zeroed lastSocket would
   match a query sent on descriptor 0. */
qvtest_Interpose qvtest_interpose = {.lastSocket = -1};
int qvtest_fakeDeviceNodes;

void qvtest_resetInterpose(void) {
    /* Clears the switches as well as the records, so a test sets its failures after the reset, not
       before it. */
    memset(&qvtest_interpose, 0, sizeof qvtest_interpose);
    qvtest_interpose.lastSocket = -1;
}

/* The next definition after this executable's: the C library's, or a sanitizer's interceptor. */
static void* nextDefinition(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

EXPORTED int socket(int domain, int type, int protocol) {
    typedef int (*SocketFn)(int, int, int);
    static SocketFn next;
    if (next == NULL) {
        next = (SocketFn)nextDefinition("socket");
    }
    /* The type is compared whole: a socket asked for with SOCK_DGRAM | SOCK_CLOEXEC is forwarded
       without being counted and leaves lastSocket as it was. */
    if (domain != AF_UNIX || type != SOCK_DGRAM || protocol != 0) {
        return next(domain, type, protocol);
    }
    ++qvtest_interpose.socketCalls;
    if (qvtest_interpose.socketErrno != 0) {
        errno = qvtest_interpose.socketErrno;
        return -1;
    }
    /* A failure of the real call stores -1 here, whereas a failure switched on by socketErrno
       returns earlier and keeps the previous descriptor. */
    qvtest_interpose.lastSocket = next(domain, type, protocol);
    return qvtest_interpose.lastSocket;
}

/* Compares the whole record with one that is zero apart from the command, so a single stray byte
   in a later field gives 0. */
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

    struct ifreq* query = qvfake_tsInfoQuery(request, argument);
    if (query != NULL) {
        ++qvtest_interpose.tsInfoCalls;
        /* Everything is recorded before the query is answered, because the answer is written into
           the same record and onlyCommandSet would then no longer see what the caller sent. */
        memcpy(qvtest_interpose.lastName, query->ifr_name, IFNAMSIZ);
        qvtest_interpose.lastRecordZeroed = onlyCommandSet((const struct ethtool_ts_info*)query->ifr_data);
        qvtest_interpose.lastSocketMatched = fd == qvtest_interpose.lastSocket;
        if (qvtest_interpose.answerTsInfo) {
            return qvfake_answerTsInfo(query, qvtest_interpose.phcIndex, qvtest_interpose.tsInfoErrno);
        }
    }
    return next(fd, request, argument);
}

/* Appends a call whose result is not known yet; null once the record is full. */
static qvtest_ProcessCall* recordCall(qvtest_ProcessCallKind kind, long target, int argument) {
    /* The counter goes on past the array's end: the 17th call gets index 16 and no slot, yet
       processCalls becomes 17, which shows a test that calls were dropped. */
    const int index = qvtest_interpose.processCalls++;
    if (index >= QVTEST_MAX_RECORDED) {
        return NULL;
    }
    qvtest_ProcessCall* call = &qvtest_interpose.process[index];
    memset(call, 0, sizeof *call);
    call->kind = kind;
    call->target = target;
    call->argument = argument;
    return call;
}

/* Stores the result and errno after it, and leaves errno as the call left it. */
static int finishCall(qvtest_ProcessCall* call, int result) {
    /* errno is taken first and put back last, so that the caller sees the value belonging to its
       own call. A null call, from a full record, skips only the storing. */
    const int err = errno;
    if (call != NULL) {
        call->result = result;
        call->error = result < 0 ? err : 0;
    }
    errno = err;
    return result;
}

EXPORTED int kill(pid_t pid, int signal) {
    typedef int (*KillFn)(pid_t, int);
    static KillFn next;
    if (next == NULL) {
        next = (KillFn)nextDefinition("kill");
    }
    /* The slot is taken before forwarding, so the record is in the order in which calls began, and
       a call that does not return still leaves its arguments there with result 0. */
    qvtest_ProcessCall* call = recordCall(qvtest_kill, pid, signal);
    return finishCall(call, next(pid, signal));
}

EXPORTED pid_t waitpid(pid_t pid, int* status, int options) {
    typedef pid_t (*WaitpidFn)(pid_t, int*, int);
    static WaitpidFn next;
    if (next == NULL) {
        next = (WaitpidFn)nextDefinition("waitpid");
    }
    qvtest_ProcessCall* call = recordCall(qvtest_waitpid, pid, options);
    if (call != NULL) {
        call->wantsState = status != NULL;
    }
    return finishCall(call, next(pid, status, options));
}

EXPORTED int waitid(idtype_t idType, id_t id, siginfo_t* info, int options) {
    typedef int (*WaitidFn)(idtype_t, id_t, siginfo_t*, int);
    static WaitidFn next;
    if (next == NULL) {
        next = (WaitidFn)nextDefinition("waitid");
    }
    qvtest_ProcessCall* call = recordCall(qvtest_waitid, (long)id, options);
    if (call != NULL) {
        call->idType = (int)idType;
        call->wantsState = info != NULL;
    }
    return finishCall(call, next(idType, id, info, options));
}

EXPORTED int pidfd_open(pid_t pid, unsigned int flags) {
    typedef int (*PidfdOpenFn)(pid_t, unsigned int);
    static PidfdOpenFn next;
    if (next == NULL) {
        next = (PidfdOpenFn)nextDefinition("pidfd_open");
    }
    qvtest_ProcessCall* call = recordCall(qvtest_pidfdOpen, pid, (int)flags);
    if (qvtest_interpose.pidfdOpenErrno != 0) {
        /* Must be set before finishCall, which reads errno to fill in the recorded error. */
        errno = qvtest_interpose.pidfdOpenErrno;
        return finishCall(call, -1);
    }
    return finishCall(call, next(pid, flags));
}

EXPORTED int pidfd_send_signal(int pidfd, int signal, siginfo_t* info, unsigned int flags) {
    typedef int (*PidfdSendSignalFn)(int, int, siginfo_t*, unsigned int);
    static PidfdSendSignalFn next;
    if (next == NULL) {
        next = (PidfdSendSignalFn)nextDefinition("pidfd_send_signal");
    }
    qvtest_ProcessCall* call = recordCall(qvtest_pidfdSendSignal, pidfd, signal);
    if (call != NULL) {
        call->wantsState = info != NULL;
    }
    return finishCall(call, next(pidfd, signal, info, flags));
}

EXPORTED int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions, int from) {
    typedef int (*AddClosefromFn)(posix_spawn_file_actions_t*, int);
    static AddClosefromFn next;
    if (next == NULL) {
        next = (AddClosefromFn)nextDefinition("posix_spawn_file_actions_addclosefrom_np");
    }
    if (qvtest_interpose.closefromError != 0) {
        /* The posix_spawn preparations return their error number and do not report through errno,
           so it is handed back directly. */
        return qvtest_interpose.closefromError;
    }
    return next(actions, from);
}

EXPORTED int posix_spawnattr_init(posix_spawnattr_t* attributes) {
    typedef int (*SpawnattrInitFn)(posix_spawnattr_t*);
    static SpawnattrInitFn next;
    if (next == NULL) {
        next = (SpawnattrInitFn)nextDefinition("posix_spawnattr_init");
    }
    if (qvtest_interpose.spawnattrInitError != 0) {
        return qvtest_interpose.spawnattrInitError;
    }
    return next(attributes);
}

/* A path that the fake device's node stands at: under /dev/, and missing from the file system. */
static int isAbsentDevicePath(const char* path, int error) {
    /* The caller passes the errno of the real lookup: a path that exists but fails with EACCES
       keeps that failure. /dev/ptp0 can match, /dev itself cannot. */
    return qvtest_fakeDeviceNodes && error == ENOENT && path != NULL && strncmp(path, "/dev/", 5) == 0;
}

EXPORTED char* realpath(const char* path, char* resolved) {
    typedef char* (*RealpathFn)(const char*, char*);
    static RealpathFn next;
    if (next == NULL) {
        next = (RealpathFn)nextDefinition("realpath");
    }
    char* result = next(path, resolved);
    /* Only a caller that brings its own buffer gets the fake answer; with a null one the C
       library's failure stands. The length check leaves room for the NUL in a buffer of PATH_MAX
       bytes. The path is copied as given, without resolving dots or links. */
    if (result == NULL && resolved != NULL && isAbsentDevicePath(path, errno) && strlen(path) < PATH_MAX) {
        strcpy(resolved, path);
        return resolved;
    }
    return result;
}

EXPORTED int stat(const char* path, struct stat* info) {
    typedef int (*StatFn)(const char*, struct stat*);
    static StatFn next;
    if (next == NULL) {
        next = (StatFn)nextDefinition("stat");
    }
    const int result = next(path, info);
    /* The file system is asked first, so a real device node keeps its own record and the fake one
       fills in only for a missing path. */
    if (result != 0 && isAbsentDevicePath(path, errno)) {
        qvfake_nodeStat(info);
        return 0;
    }
    return result;
}

EXPORTED ssize_t readlink(const char* path, char* buffer, size_t size) {
    typedef ssize_t (*ReadlinkFn)(const char*, char*, size_t);
    static ReadlinkFn next;
    if (next == NULL) {
        next = (ReadlinkFn)nextDefinition("readlink");
    }
    ssize_t result = 0;
    /* Here the fake is asked before the C library, the reverse of realpath and stat: the node's
       link is recognised by its path alone. */
    if (qvtest_fakeDeviceNodes && qvfake_nodeLink(path, buffer, size, &result)) {
        return result;
    }
    return next(path, buffer, size);
}
