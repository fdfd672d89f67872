#include "check.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "census.h"
#include "check_process.h"
#include "check_protocol.h"
#include "check_report.h"
#include "check_watchdog.h"
#include "keeper.h"
#include "keeper_child.h"

namespace qvtk {

namespace {

void killCheckProcess(pid_t child) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
}

} // namespace

int runCheck(const Options& options, Output& out) {
    // check writes no clock, and phc2sys would steer CLOCK_REALTIME at every one of its cycles.
    refuseClockSteeringConfig(options, "qvtk check");
    const std::string path = keeperPath(options.keeper);
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        throw Failure(exitKeeper, std::string("cannot start the check: pipe: ") + strerror(errno));
    }
    void* shared =
        mmap(nullptr, sizeof(CheckProcessState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        const int error = errno;
        close(channel[0]);
        close(channel[1]);
        throw Failure(exitKeeper, std::string("cannot start the check: mmap: ") + strerror(error));
    }
    auto* state = static_cast<CheckProcessState*>(shared);
    state->channelLostBy = 0;
    // qvtk too adopts what the keeper orphans, so that nothing escapes when the check process dies
    // (and stops adopting when the check is over).
    const bool adopts = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    WatchSignals signals;
    fflush(stdout);
    fflush(stderr);
    const pid_t qvtkPid = getpid();
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        munmap(shared, sizeof(CheckProcessState));
        close(channel[0]);
        close(channel[1]);
        throw Failure(exitKeeper, std::string("cannot start the check: fork: ") + strerror(error));
    }
    if (child == 0) {
        close(channel[0]);
        signals.restore();
        runCheckProcess(options, path, channel[1], qvtkPid, state);
    }
    setpgid(child, child);
    close(channel[1]);
    fcntl(channel[0], F_SETFL, O_NONBLOCK);

    // Wait for the check process, not for the end of the pipe, which anything the keeper started
    // may hold open.
    CheckReport report;
    RecordReader reader;
    Watchdog watchdog;
    bool open = true;
    bool reaped = false;
    int waitStatus = 0;
    std::string stopped;
    auto takeRecords = [&](int chunks) {
        if (open) {
            open = drainRecords(channel[0], reader, chunks);
        }
        Record record;
        while (reader.next(&record)) {
            if (record.pid == long(child)) {
                watchdog.note(record);
            }
            report.take(record, long(child));
        }
        report.setGarbled(reader.garbled());
    };
    for (;;) {
        takeRecords(16);
        if (waitpid(child, &waitStatus, WNOHANG) == child) {
            reaped = true;
            break;
        }
        if (WatchSignals::interruption()) {
            killCheckProcess(child);
            break;
        }
        const int64_t left = watchdog.deadline() - nowMs();
        if (left <= 0) {
            stopped = watchdog.expired();
            killCheckProcess(child);
            break;
        }
        struct pollfd wait = {open ? channel[0] : -1, POLLIN, 0};
        const struct timespec timeout = {time_t(left / 1000), long(left % 1000) * 1000000};
        ppoll(&wait, 1, &timeout, signals.waitMask());
    }
    while (!reaped && waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    // What the pipe holds is all there is once the check process has ended (a full pipe is 64 KiB).
    takeRecords(256);
    // Whatever outlived the check process is now a child of qvtk, which has the last word on it.
    const Leftovers leftovers = killDescendants();
    for (const Process& process : leftovers.processes) {
        report.addLeftover(process);
    }
    if (adopts || !leftovers.failure.empty()) {
        report.setLeftoverFailure(leftovers.failure);
    }
    takeRecords(256);
    close(channel[0]);
    const bool channelLost = state->channelLostBy == child;
    munmap(shared, sizeof(CheckProcessState));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (const int interruption = WatchSignals::interruption()) {
        signals.restore();
        raise(interruption);
    }
    report.ending(waitStatus, stopped, channelLost);
    report.blameCopies();
    return report.write(out, path) == 0 ? exitSuccess : exitKeeper;
}

} // namespace qvtk
