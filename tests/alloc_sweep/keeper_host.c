/* A minimal keeper host for the allocation sweeps, in C so that its own work needs almost no
 * memory: loads the keeper like the daemon, replaces every clock call by a harmless hook (and runs
 * in the sweep's sandbox, without CAP_SYS_TIME), initialises it (with the configuration text when
 * one is given), reads the time (and the cross-timestamped time, where the keeper has that read)
 * and the maximum correction, and finalises it. It prints one line per call, "CALL CODE DOCUMENT"
 * ("-" without a document), "max VALUE" and "finalize", and exits 0; a failed dlopen prints
 * "dlopen failed: ..." and exits 2. Any other outcome (a signal, another exit status) is the
 * keeper's fault or this host's. Loading, hooking, initialising and the status record's
 * reallocation come from the keeper host library, the clocks from the fakes library (a keeper with
 * adjtimex gets the fake system clock, any other the fake PTP device).
 * Usage: keeper_host PLUGIN [CONFIG] */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fake_ptp.h"
#include "fake_system_clock.h"
#include "keeper_host.h"
#include "qvkrmtk.h"

#define EXPORTED __attribute__((visibility("default")))

/* The keeper's interface query binds here (the executable exports ioctl and the calls below) and is
 * answered by the fake device's interface (PHC 0); every other request goes to the kernel. */
EXPORTED int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    int result;
    if (qvfake_ptpQuery(&qvfake_ptp, request, argument, &result)) {
        return result;
    }
    return (int)syscall(SYS_ioctl, fd, request, argument);
}

/* The keeper's device check binds here too: the fake device's node, /dev/ptp0, is a PTP clock.
 * Every other path gets the C library's answer (its own calls of the same layout, so that the
 * 64-bit file offsets of a 32-bit build reach the right function). */
EXPORTED char* realpath(const char* path, char* resolved) {
    typedef char* (*RealpathFn)(const char*, char*);
    static RealpathFn next;
    if (resolved != NULL && qvfake_isNodePath(&qvfake_ptp, path)) {
        return strcpy(resolved, path);
    }
    next = next != NULL ? next : (RealpathFn)dlsym(RTLD_NEXT, "realpath");
    return next(path, resolved);
}

EXPORTED int stat(const char* path, struct stat* info) {
    if (qvfake_isNodePath(&qvfake_ptp, path)) {
        qvfake_nodeStat(info);
        return 0;
    }
    return fstatat(AT_FDCWD, path, info, 0);
}

EXPORTED ssize_t readlink(const char* path, char* buffer, size_t size) {
    ssize_t result = 0;
    if (qvfake_nodeLink(path, buffer, size, &result)) {
        return result;
    }
    return readlinkat(AT_FDCWD, path, buffer, size);
}

static void report(const char* call, qverr_StatusRecord* status) {
    printf("%s %d %s\n", call, (int)status->code, status->jsonBuffer != NULL ? status->jsonBuffer : "-");
    qvkh_reallocRecord(status, 0);
    status->code = 0;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: keeper_host PLUGIN [CONFIG]\n");
        return 3;
    }
    char why[1024];
    void* keeper = qvkh_load(argv[1], why, sizeof why);
    if (keeper == NULL) {
        printf("dlopen failed: %s\n", why);
        return 2;
    }
    /* Hooks first: no call of the keeper may reach a clock. Setters a keeper lacks are skipped. */
    if (qvkh_function(keeper, "_setClockGettimeFunc") == NULL ||
        qvkh_function(keeper, "_setClockSettimeFunc") == NULL ||
        (qvkh_function(keeper, "_setAdjtimexFunc") == NULL &&
         qvkh_function(keeper, "_setClockAdjtimeFunc") == NULL)) {
        fprintf(stderr, "the keeper lacks its hook setters\n");
        return 4;
    }
    qvfake_resetPtp(&qvfake_ptp);
    qvfake_resetSystemClock(&qvfake_systemClock);
    const int systemClock = qvkh_function(keeper, "_setAdjtimexFunc") != NULL;
    qvkh_installHooks(keeper, systemClock ? &qvfake_systemClockHooks : &qvfake_ptpHooks);

    qverr_StatusRecord status = {0, 0, qvkh_reallocRecord, NULL};
    const char* config = argc == 3 ? argv[2] : NULL;
    if (!qvkh_initialize(keeper, config, &status)) {
        fprintf(stderr, "the keeper lacks %s\n",
                config != NULL ? "qvkrmtk_initializeWithPluginConfig" : "qvkrmtk_initialize");
        return 4;
    }
    report("initialize", &status);

    const qvkrmtk_GetTimeFn getTime = (qvkrmtk_GetTimeFn)qvkh_function(keeper, "qvkrmtk_getTime");
    const qvkrmtk_FinalizeFn finalize = (qvkrmtk_FinalizeFn)qvkh_function(keeper, "qvkrmtk_finalize");
    if (getTime == NULL || finalize == NULL) {
        fprintf(stderr, "the keeper lacks qvkrmtk_getTime or qvkrmtk_finalize\n");
        return 4;
    }
    int64_t time = 0;
    getTime(&time, &status);
    report("getTime", &status);
    const qvkrmtk_GetCrossTimestampFn getCrossTimestamp =
        (qvkrmtk_GetCrossTimestampFn)qvkh_function(keeper, "qvkrmtk_getCrossTimestamp");
    if (getCrossTimestamp != NULL) {
        qvkrmtk_CrossTimestamp reading;
        getCrossTimestamp(&reading, &status);
        report("getCrossTimestamp", &status);
    }
    const qvkrmtk_GetLimitFn getMax =
        (qvkrmtk_GetLimitFn)qvkh_function(keeper, "qvkrmtk_getMaxCorrectionPerSecond");
    if (getMax != NULL) {
        printf("max %d\n", (int)getMax());
    }
    finalize();
    printf("finalize\n");
    dlclose(keeper);
    return 0;
}
