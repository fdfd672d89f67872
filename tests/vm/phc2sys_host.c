/* Hosts the NIC keeper with "phc2sysEnable" as the daemon would, without qvtk: loads it with dlopen,
 * initialises it with CONFIG, and checks that the phc2sys it starts is the one behind the keeper's
 * phc2sys link, that CLOCK_REALTIME follows the PTP clock DEVICE within 1 us after SETTLE seconds,
 * and that no phc2sys is left once the keeper is finalised. Then a host of its own (a child
 * process) starts phc2sys again and dies by SIGKILL, as a crashed daemon: its phc2sys must end
 * within 1 s, and a host started again at once must run exactly one phc2sys, never two at a time.
 * One PASS/FAIL line per figure.
 * Usage: phc2sys_host KEEPER CONFIG DEVICE SETTLE */
#include "clocks.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <inttypes.h>
#include <limits.h>
#include <signal.h>
#include <stdbool.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "qvkrmtk.h"

static const int64_t kFollowTolerance = 1000; /* ns */
static const int kFollowSamples = 10;         /* 0.3 s apart, after the settling time */

static void result(bool passed, const char* name, const char* detail) {
    printf("%s %s: %s\n", passed ? "PASS" : "FAIL", name, detail);
    fflush(stdout);
}

static bool status_realloc(qverr_StatusRecord* record, uint32_t size) {
    if (size == 0) {
        free(record->jsonBuffer);
        record->jsonBuffer = NULL;
        record->capacity = 0;
        return true;
    }
    char* grown = realloc(record->jsonBuffer, size);
    if (grown == NULL) {
        return false;
    }
    record->jsonBuffer = grown;
    record->capacity = size;
    return true;
}

/* Reads /proc/PID/stat: the command name and the parent; false when the process is gone. */
static bool proc_stat(pid_t pid, char* comm, size_t size, pid_t* parent, char* state) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        return false;
    }
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    char* open = strchr(text, '(');
    char* close = strrchr(text, ')');
    if (open == NULL || close == NULL || close < open) {
        return false;
    }
    snprintf(comm, size, "%.*s", (int)(close - open - 1), open + 1);
    int ppid = 0;
    if (sscanf(close + 1, " %c %d", state, &ppid) != 2) {
        return false;
    }
    *parent = ppid;
    return true;
}

/* The processes named phc2sys (in any state, zombies included): their count, and the first. */
static int find_phc2sys(pid_t* first, pid_t* parent, char* state) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (proc == NULL) {
        return -1;
    }
    for (struct dirent* e; (e = readdir(proc)) != NULL;) {
        if (!isdigit((unsigned char)e->d_name[0])) {
            continue;
        }
        char comm[64];
        pid_t ppid = 0;
        char st = '?';
        pid_t pid = (pid_t)atoi(e->d_name);
        if (proc_stat(pid, comm, sizeof comm, &ppid, &st) && strcmp(comm, "phc2sys") == 0) {
            if (count++ == 0) {
                *first = pid;
                *parent = ppid;
                *state = st;
            }
        }
    }
    closedir(proc);
    return count;
}

/* The process's argument vector, blank-separated. */
static void proc_cmdline(pid_t pid, char* out, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
    out[0] = '\0';
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        return;
    }
    size_t n = fread(out, 1, size - 1, f);
    fclose(f);
    for (size_t i = 0; i + 1 < n; ++i) {
        if (out[i] == '\0') {
            out[i] = ' ';
        }
    }
    out[n] = '\0';
}

/* The processes named phc2sys that run (zombies left out): their count, and the first with its
 * parent. */
static int running_phc2sys(pid_t* first, pid_t* parent) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (proc == NULL) {
        return -1;
    }
    for (struct dirent* e; (e = readdir(proc)) != NULL;) {
        char comm[64];
        pid_t ppid = 0;
        char st = '?';
        pid_t pid = (pid_t)atoi(e->d_name);
        if (isdigit((unsigned char)e->d_name[0]) && proc_stat(pid, comm, sizeof comm, &ppid, &st) &&
            strcmp(comm, "phc2sys") == 0 && st != 'Z') {
            if (count++ == 0) {
                *first = pid;
                *parent = ppid;
            }
        }
    }
    closedir(proc);
    return count;
}

static int64_t monotonic_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return vm_ns(&t);
}

/* A host of its own: a child process that initialises the keeper with config and waits to be
 * killed; 0 when it could not start or its initialisation failed. */
static pid_t start_host(void (*init)(const char*, qverr_StatusRecord*), const char* config) {
    int report[2];
    if (pipe(report) != 0) {
        return 0;
    }
    pid_t host = fork();
    if (host == 0) {
        close(report[0]);
        qverr_StatusRecord status = {0, 0, status_realloc, NULL};
        init(config, &status);
        char code = status.code == 0 ? 'y' : 'n';
        if (write(report[1], &code, 1) == 1) {
            for (;;) {
                pause();
            }
        }
        _exit(1);
    }
    close(report[1]);
    char code = 'n';
    if (host > 0 && (read(report[0], &code, 1) != 1 || code != 'y')) {
        kill(host, SIGKILL);
        waitpid(host, NULL, 0);
        host = 0;
    }
    close(report[0]);
    return host > 0 ? host : 0;
}

/* Waits up to limit_ns for a phc2sys that host started; its pid, or 0. */
static pid_t phc2sys_of(pid_t host, int64_t limit_ns) {
    for (int64_t end = monotonic_ns() + limit_ns; monotonic_ns() < end; vm_sleep_ns(1000000)) {
        pid_t pid = 0, parent = 0;
        if (running_phc2sys(&pid, &parent) == 1 && parent == host) {
            return pid;
        }
    }
    return 0;
}

/* SIGKILL of a host with phc2sys running, then a host started again at once. This process is the
 * subreaper of what the hosts leave, so an orphaned phc2sys comes back to it and is seen. */
static int crash_and_restart(void (*init)(const char*, qverr_StatusRecord*), const char* config) {
    char detail[1024];
    int failures = 0;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t first = start_host(init, config);
    pid_t first_phc2sys = first ? phc2sys_of(first, 2000000000) : 0;
    bool gone = false;
    int64_t took = 0;
    int exit_status = 0;
    pid_t second = 0;
    int most = 0, samples = 0;
    if (first_phc2sys != 0) {
        kill(first, SIGKILL);
        waitpid(first, NULL, 0);
        int64_t killed = monotonic_ns();
        /* The host started again at once, as a service manager restarts a crashed daemon. */
        second = start_host(init, config);
        for (int64_t end = killed + 3000000000; monotonic_ns() < end; vm_sleep_ns(1000000)) {
            pid_t pid = 0, parent = 0;
            int count = running_phc2sys(&pid, &parent);
            most = count > most ? count : most;
            ++samples;
            if (!gone && waitpid(first_phc2sys, &exit_status, WNOHANG) == first_phc2sys) {
                gone = true;
                took = monotonic_ns() - killed;
            }
        }
    }
    snprintf(detail, sizeof detail,
             "host %d killed with its phc2sys %d running: phc2sys %s after %" PRId64 " ms%s", (int)first,
             (int)first_phc2sys, gone ? "ended" : "still ran", gone ? took / 1000000 : 3000,
             gone && WIFSIGNALED(exit_status)
                 ? (WTERMSIG(exit_status) == SIGKILL ? ", by SIGKILL" : ", by a signal")
                 : "");
    bool within = first_phc2sys != 0 && gone && took <= 1000000000;
    result(within, "phc2sys gone within 1 s of its host's SIGKILL", detail);
    failures += within ? 0 : 1;

    pid_t now = 0, now_parent = 0;
    int running = running_phc2sys(&now, &now_parent);
    bool once = second != 0 && most == 1 && running == 1 && now_parent == second;
    snprintf(
        detail, sizeof detail,
        "host started again at once (pid %d): at most %d phc2sys at a time over %d samples in 3 s; now %d "
        "running, child of the new host: %s",
        (int)second, most, samples, running, running == 1 && now_parent == second ? "yes" : "no");
    result(once, "phc2sys runs once after its host's restart", detail);
    failures += once ? 0 : 1;

    if (second != 0) {
        kill(second, SIGKILL);
        waitpid(second, NULL, 0);
    }
    /* Whatever the hosts left (an orphaned phc2sys, before the guard) is this process's to end. */
    for (int64_t end = monotonic_ns() + 1000000000; monotonic_ns() < end; vm_sleep_ns(1000000)) {
        while (waitpid(-1, NULL, WNOHANG) > 0) {
        }
    }
    pid_t left = 0, left_parent = 0;
    while (running_phc2sys(&left, &left_parent) > 0 && kill(left, SIGKILL) == 0) {
        waitpid(left, NULL, 0);
    }
    return failures;
}

/* CLOCK_REALTIME minus the PTP clock, from the narrowest bracket of system clock reads around a
 * PHC read (as phc2sys measures it). */
static int offset(clockid_t phc, int64_t* ns) {
    VmSample s;
    if (vm_sample_against(phc, CLOCK_REALTIME, &s) != 0) {
        return -1;
    }
    *ns = s.ref - s.clock;
    return 0;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc != 5) {
        fprintf(stderr, "usage: phc2sys_host KEEPER CONFIG DEVICE SETTLE\n");
        return 2;
    }
    const char* keeper_path = argv[1];
    const char* config = argv[2];
    int settle = atoi(argv[4]);
    char detail[4 * PATH_MAX + 1024];
    clockid_t phc;
    if (vm_open_clock(argv[3], &phc) != 0) {
        return 1;
    }

    void* keeper = dlopen(keeper_path, RTLD_NOW | RTLD_LOCAL);
    void (*init)(const char*, qverr_StatusRecord*) =
        keeper
            ? (void (*)(const char*, qverr_StatusRecord*))dlsym(keeper, "qvkrmtk_initializeWithPluginConfig")
            : NULL;
    void (*finalize)(void) = keeper ? (void (*)(void))dlsym(keeper, "qvkrmtk_finalize") : NULL;
    if (init == NULL || finalize == NULL) {
        snprintf(detail, sizeof detail, "cannot load %s: %s", keeper_path, dlerror());
        result(false, "phc2sys keeper initialised", detail);
        return 1;
    }
    qverr_StatusRecord status = {0, 0, status_realloc, NULL};
    init(config, &status);
    snprintf(detail, sizeof detail, "qvkrmtk_initializeWithPluginConfig(%s): status %" PRId32 "%s%s", config,
             status.code, status.jsonBuffer ? " " : "", status.jsonBuffer ? status.jsonBuffer : "");
    result(status.code == 0, "phc2sys keeper initialised", detail);
    int failures = status.code == 0 ? 0 : 1;

    /* The child is the program behind the link in the keeper's own directory. */
    char link[PATH_MAX], target[PATH_MAX] = "", exe[PATH_MAX] = "", exe_path[64], cmdline[512] = "";
    snprintf(link, sizeof link, "%s", keeper_path);
    char* slash = strrchr(link, '/');
    snprintf(slash ? slash + 1 : link, sizeof link - (size_t)(slash ? slash + 1 - link : 0), "phc2sys");
    struct stat link_stat;
    bool is_link =
        lstat(link, &link_stat) == 0 && S_ISLNK(link_stat.st_mode) && realpath(link, target) != NULL;
    pid_t child = 0, parent = 0;
    char state = '?';
    /* posix_spawn returns once the child has replaced its memory, a moment before the kernel
     * renames it after the program: wait for the name. */
    int count = 0;
    for (int i = 0; i < 200 && (count = find_phc2sys(&child, &parent, &state)) == 0; ++i) {
        vm_sleep_ns(10000000);
    }
    if (count > 0) {
        snprintf(exe_path, sizeof exe_path, "/proc/%d/exe", (int)child);
        ssize_t n = readlink(exe_path, exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = '\0';
        proc_cmdline(child, cmdline, sizeof cmdline);
    }
    bool started = count == 1 && parent == getpid() && is_link && strcmp(exe, target) == 0 &&
                   strncmp(cmdline, "phc2sys ", 8) == 0;
    snprintf(detail, sizeof detail,
             "%d phc2sys process(es); pid %d, child of the host: %s, state %c, runs %s; %s -> %s%s; "
             "command line: %s",
             count, (int)child, parent == getpid() ? "yes" : "no", state, exe[0] ? exe : "?", link,
             target[0] ? target : "?", is_link ? "" : " (not a symbolic link)", cmdline);
    result(started, "phc2sys started through the keeper's link", detail);
    failures += started ? 0 : 1;

    /* phc2sys steps the system clock onto the PHC at its first update, then locks its servo. */
    int64_t ns = 0;
    for (int s = 0; s < settle; ++s) {
        vm_sleep_ns(1000000000);
        if (offset(phc, &ns) == 0) {
            printf("  | after %d s: CLOCK_REALTIME - %s = %+" PRId64 " ns\n", s + 1, argv[3], ns);
        }
    }
    int64_t worst = 0, sum = 0;
    int taken = 0;
    for (int i = 0; i < kFollowSamples; ++i) {
        if (offset(phc, &ns) == 0) {
            worst = llabs(ns) > worst ? llabs(ns) : worst;
            sum += ns;
            ++taken;
        }
        vm_sleep_ns(300000000);
    }
    pid_t still = 0, still_parent = 0;
    char still_state = '?';
    bool running =
        find_phc2sys(&still, &still_parent, &still_state) == 1 && still == child && still_state != 'Z';
    bool follows = taken == kFollowSamples && worst <= kFollowTolerance && running;
    snprintf(detail, sizeof detail,
             "after %d s, %d samples 0.3 s apart: CLOCK_REALTIME - %s at most %" PRId64 " ns (mean %+" PRId64
             ", tolerance %" PRId64 "); phc2sys %s",
             settle, taken, argv[3], worst, taken ? sum / taken : 0, kFollowTolerance,
             running ? "still running" : "no longer running");
    result(follows, "phc2sys keeps CLOCK_REALTIME on the PHC", detail);
    failures += follows ? 0 : 1;

    finalize();
    pid_t left = 0, left_parent = 0;
    char left_state = '?';
    int remaining = find_phc2sys(&left, &left_parent, &left_state);
    snprintf(detail, sizeof detail, "after qvkrmtk_finalize: %d phc2sys process(es)%s", remaining,
             remaining > 0 ? (left_state == 'Z' ? ", unreaped" : ", running") : "");
    result(remaining == 0, "phc2sys gone after finalisation", detail);
    failures += remaining == 0 ? 0 : 1;

    failures += crash_and_restart(init, config);
    status_realloc(&status, 0);
    dlclose(keeper);
    return failures == 0 ? 0 : 1;
}
