/* A minimal keeper host for the allocation sweeps, in C so that its own work needs almost no
 * memory: loads the keeper like the daemon, replaces every clock call by a harmless hook (and runs
 * in the sweep's sandbox, without CAP_SYS_TIME), initialises it (with the configuration text when
 * one is given), reads the time and the maximum correction, and finalises it. It prints one line
 * per call, "CALL CODE DOCUMENT" ("-" without a document), "max VALUE" and "finalize", and exits 0;
 * a failed dlopen prints "dlopen failed: ..." and exits 2. Any other outcome (a signal, another exit status)
 * is the keeper's fault or this host's. Usage: keeper_host PLUGIN [CONFIG] */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/ptp_clock.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qvkrmtk.h"

#define EXPORTED __attribute__((visibility("default")))

/* The keeper's interface query binds here (the executable exports ioctl): the interface has
 * PHC 0; every other request goes to the kernel. */
EXPORTED int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == SIOCETHTOOL && argument != NULL) {
        struct ifreq* ifr = argument;
        struct ethtool_ts_info* info = (struct ethtool_ts_info*)ifr->ifr_data;
        if (info != NULL && info->cmd == ETHTOOL_GET_TS_INFO) {
            info->phc_index = 0;
            return 0;
        }
    }
    return (int)syscall(SYS_ioctl, fd, request, argument);
}

static int fakeGettime(clockid_t clock, struct timespec* time) {
    (void)clock;
    time->tv_sec = 1700000000;
    time->tv_nsec = 0;
    return 0;
}

static int fakeSettime(clockid_t clock, const struct timespec* time) {
    (void)clock;
    (void)time;
    return 0;
}

static int fakeAdjtime(clockid_t clock, struct timex* buffer) {
    (void)clock;
    (void)buffer;
    return 0;
}

static int fakeAdjtimex(struct timex* buffer) {
    (void)buffer;
    return 0;
}

/* The device: /dev/null, which the keeper must close. */
static int fakeOpen(const char* path, int flags, ...) {
    (void)path;
    (void)flags;
    return open("/dev/null", O_RDWR | O_CLOEXEC);
}

static int fakeDeviceIoctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    (void)fd;
    if (request == PTP_CLOCK_GETCAPS && argument != NULL) {
        memset(argument, 0, sizeof(struct ptp_clock_caps));
        ((struct ptp_clock_caps*)argument)->max_adj = 100000;
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

/* The host's own reallocation function, as a daemon brings it: keeps the document ("{}" for a
 * new buffer), zero fill, "J" in the last byte; false leaves the record as it was. */
static bool hostRealloc(qverr_StatusRecord* record, uint32_t newSize) {
    if (newSize == 0) {
        free(record->jsonBuffer);
        record->jsonBuffer = NULL;
        record->capacity = 0;
        return true;
    }
    if (newSize <= record->capacity) {
        return true;
    }
    char* buffer = malloc(newSize);
    if (buffer == NULL) {
        return false;
    }
    const char* text = record->jsonBuffer != NULL ? record->jsonBuffer : "{}";
    const size_t length = strlen(text);
    memset(buffer, 0, newSize);
    memcpy(buffer, text, length);
    buffer[newSize - 1] = 'J';
    free(record->jsonBuffer);
    record->jsonBuffer = buffer;
    record->capacity = newSize;
    return true;
}

static void report(const char* call, qverr_StatusRecord* status) {
    printf("%s %d %s\n", call, (int)status->code, status->jsonBuffer != NULL ? status->jsonBuffer : "-");
    hostRealloc(status, 0);
    status->code = 0;
}

static void* symbol(void* keeper, const char* name) {
    return dlsym(keeper, name);
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: keeper_host PLUGIN [CONFIG]\n");
        return 3;
    }
    void* keeper = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (keeper == NULL) {
        const char* why = dlerror();
        printf("dlopen failed: %s\n", why != NULL ? why : "(no message)");
        return 2;
    }
    /* Hooks first: no call of the keeper may reach a clock. Setters a keeper lacks are skipped. */
    const qvkrmtk_SetClockGettimeFuncFn setGettime = symbol(keeper, "_setClockGettimeFunc");
    const qvkrmtk_SetClockSettimeFuncFn setSettime = symbol(keeper, "_setClockSettimeFunc");
    const qvkrmtk_SetClockAdjtimeFuncFn setAdjtime = symbol(keeper, "_setClockAdjtimeFunc");
    const qvkrmtk_SetOpenFuncFn setOpen = symbol(keeper, "_setOpenFunc");
    const qvkrmtk_SetIoctlFuncFn setIoctl = symbol(keeper, "_setIoctlFunc");
    const qvkrmtk_SetAdjtimexFuncFn setAdjtimex = symbol(keeper, "_setAdjtimexFunc");
    if (setGettime == NULL || setSettime == NULL || (setAdjtimex == NULL && setAdjtime == NULL)) {
        fprintf(stderr, "the keeper lacks its hook setters\n");
        return 4;
    }
    setGettime(fakeGettime);
    setSettime(fakeSettime);
    if (setAdjtime != NULL) {
        setAdjtime(fakeAdjtime);
    }
    if (setOpen != NULL) {
        setOpen(fakeOpen);
    }
    if (setIoctl != NULL) {
        setIoctl(fakeDeviceIoctl);
    }
    if (setAdjtimex != NULL) {
        setAdjtimex(fakeAdjtimex);
    }

    qverr_StatusRecord status = {0, 0, hostRealloc, NULL};
    if (argc == 3) {
        const qvkrmtk_InitializeWithPluginConfigFn initialize =
            symbol(keeper, "qvkrmtk_initializeWithPluginConfig");
        if (initialize == NULL) {
            fprintf(stderr, "the keeper lacks qvkrmtk_initializeWithPluginConfig\n");
            return 4;
        }
        initialize(argv[2], &status);
    } else {
        const qvkrmtk_InitializeFn initialize = symbol(keeper, "qvkrmtk_initialize");
        if (initialize == NULL) {
            fprintf(stderr, "the keeper lacks qvkrmtk_initialize\n");
            return 4;
        }
        initialize(&status);
    }
    report("initialize", &status);

    const qvkrmtk_GetTimeFn getTime = symbol(keeper, "qvkrmtk_getTime");
    const qvkrmtk_FinalizeFn finalize = symbol(keeper, "qvkrmtk_finalize");
    if (getTime == NULL || finalize == NULL) {
        fprintf(stderr, "the keeper lacks qvkrmtk_getTime or qvkrmtk_finalize\n");
        return 4;
    }
    int64_t time = 0;
    getTime(&time, &status);
    report("getTime", &status);
    const qvkrmtk_GetLimitFn getMax = symbol(keeper, "qvkrmtk_getMaxCorrectionPerSecond");
    if (getMax != NULL) {
        printf("max %d\n", (int)getMax());
    }
    finalize();
    printf("finalize\n");
    dlclose(keeper);
    return 0;
}
