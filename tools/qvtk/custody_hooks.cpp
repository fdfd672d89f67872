#include "custody_hooks.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "qvtime/interface_time.h"

namespace qvtk {

namespace {

// What qvtk puts back: the frequency, the tick and the steps.
constexpr long modesPutBack = ADJ_FREQUENCY | ADJ_TICK | ADJ_SETOFFSET | ADJ_NANO | ADJ_MICRO;

struct Clock {
    bool system;
    dev_t rdev;
    bool granted;
    long modesSent; // modes not put back that qvtk was told of
};

// The keeper's last read of a clock through the hook, and the keeper call it was made in.
struct LastRead {
    bool valid = false;
    clockid_t id = 0;
    int64_t time = 0;
    unsigned long sequence = 0;
};

ChildChannel* channel = nullptr;
StepInFlight* inFlight = nullptr;
std::vector<Clock> clocks;
LastRead lastRead;
// The character devices the keeper opened through its hook, by descriptor: a write names its
// clock by a descriptor, and the hook must know which device without a call of its own between
// the keeper's read and its write.
std::map<int, dev_t> devices;
// A copy of the keeper's process (a fork of the keeper's) is told by this, set in the copy.
bool forked = false;

// The C library's calls, taken once: a first call through the lazy binding of the program's
// own table would cost the first step time between its read and its set.
int (*const libcGettime)(clockid_t, struct timespec*) = &clock_gettime;
int (*const libcSettime)(clockid_t, const struct timespec*) = &clock_settime;
int (*const libcAdjtime)(clockid_t, struct timex*) = &clock_adjtime;
int (*const libcAdjtimex)(struct timex*) = &adjtimex;

// The slot of a clock, asking qvtk first for one not seen before; -1 when the write must fail
// (errno set), -2 when the call is no write qvtk can guard and goes to the kernel as it is.
long slotOf(clockid_t id) {
    bool system = id == CLOCK_REALTIME;
    dev_t rdev = 0;
    int fd = -1;
    if (!system) {
        // A CLOCKFD id (a descriptor of a PTP device); any other is no clock a program can set.
        if ((id & 7) != 3 || id >= 0) {
            return -2;
        }
        fd = ~(int(id) >> 3);
        const auto known = devices.find(fd);
        struct stat status;
        if (known != devices.end()) {
            rdev = known->second;
        } else if (fstat(fd, &status) == 0 && S_ISCHR(status.st_mode)) {
            rdev = status.st_rdev;
        } else {
            return -2;
        }
    }
    if (forked) {
        errno = EPERM;
        return -1;
    }
    for (size_t i = 0; i < clocks.size(); ++i) {
        if (clocks[i].system == system && (system || clocks[i].rdev == rdev)) {
            if (!clocks[i].granted) {
                errno = EBUSY;
                return -1;
            }
            return long(i);
        }
    }
    const std::string what = system ? std::string("realtime")
                                    : "phc " + std::to_string(fd) + " " + std::to_string(major(rdev)) + " " +
                                          std::to_string(minor(rdev));
    const size_t slot = clocks.size();
    const bool granted = channel->ask(childClaim, slot, 0, what);
    clocks.push_back({system, rdev, granted, 0});
    if (!granted) {
        errno = EBUSY;
        return -1;
    }
    return long(slot);
}

void noteModes(long slot, long modes) {
    const long unguarded = modes & ~modesPutBack;
    Clock& clock = clocks[size_t(slot)];
    if (unguarded & ~clock.modesSent) {
        clock.modesSent |= unguarded;
        channel->send(childModes, size_t(slot), clock.modesSent, "");
    }
}

// Makes a step of the given size: published in the shared memory before the clock call (a
// store, no call: nothing comes between the keeper's read and its write), reported after.
template <typename Call> int step(long slot, int64_t size, Call call) {
    inFlight->step = size;
    inFlight->slot = slot;
    const int result = call();
    const int error = errno;
    lastRead.valid = false;
    channel->send(childStepEnded, size_t(slot), result == -1 ? -1 : 0, std::to_string(size));
    inFlight->slot = -1;
    errno = error;
    return result;
}

int64_t setOffsetOf(const struct timex* buffer) {
    const int64_t fraction =
        (buffer->modes & ADJ_NANO) ? int64_t(buffer->time.tv_usec) : int64_t(buffer->time.tv_usec) * 1000;
    return qvtime::wrappingAdd(qvtime::toNanoseconds(timespec{buffer->time.tv_sec, 0}), fraction);
}

template <typename Call> int adjust(long slot, struct timex* buffer, Call call) {
    noteModes(slot, long(buffer->modes));
    if (!(buffer->modes & ADJ_SETOFFSET)) {
        return call();
    }
    return step(slot, setOffsetOf(buffer), call);
}

int custodyClockGettime(clockid_t id, struct timespec* time) {
    const int result = libcGettime(id, time);
    if (result == 0) {
        lastRead = {true, id, qvtime::toNanoseconds(*time), channel->sequence()};
    }
    return result;
}

int custodyAdjtimex(struct timex* buffer) {
    if (buffer->modes == 0) {
        return libcAdjtimex(buffer);
    }
    const long slot = slotOf(CLOCK_REALTIME);
    if (slot < 0) {
        return -1;
    }
    return adjust(slot, buffer, [buffer]() { return libcAdjtimex(buffer); });
}

int custodyClockAdjtime(clockid_t id, struct timex* buffer) {
    if (buffer->modes == 0) {
        return libcAdjtime(id, buffer);
    }
    const long slot = slotOf(id);
    if (slot == -2) {
        return libcAdjtime(id, buffer);
    }
    if (slot < 0) {
        return -1;
    }
    return adjust(slot, buffer, [id, buffer]() { return libcAdjtime(id, buffer); });
}

// A set moves the clock by the target minus where it stood: the keeper's own read of it in the
// same call (what its step is relative to: the time between that read and the set is the step's
// own loss, as it would be in the daemon), or else a read here.
int custodyClockSettime(clockid_t id, const struct timespec* time) {
    const long slot = slotOf(id);
    if (slot == -2) {
        return libcSettime(id, time);
    }
    if (slot < 0) {
        return -1;
    }
    int64_t before = 0;
    if (lastRead.valid && lastRead.id == id && lastRead.sequence == channel->sequence()) {
        before = lastRead.time;
    } else {
        struct timespec now;
        before = libcGettime(id, &now) == 0 ? qvtime::toNanoseconds(now) : qvtime::toNanoseconds(*time);
    }
    return step(slot, qvtime::toNanoseconds(*time) - before, [id, time]() { return libcSettime(id, time); });
}

int custodyOpen(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, unsigned));
        va_end(arguments);
    }
    const int fd = open(path, flags, mode);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISCHR(status.st_mode)) {
        devices[fd] = status.st_rdev;
    } else if (fd >= 0) {
        devices.erase(fd);
    }
    return fd;
}

void noteFork() {
    forked = true;
}

// Maps the pages of code around a function into this process now (a fork maps a program's code
// anew, page by page, at its first use): a page fault between the keeper's read of its clock and
// its step would count in the step. A range beyond the mapping is refused, and nothing else.
void prefault(const void* code) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(code) & ~(page - 1)) - page;
    madvise(reinterpret_cast<void*>(start), 4 * page, MADV_POPULATE_READ);
}

} // namespace

void installCustodyHooks(const Exports& exports, ChildChannel& channelEnd, StepInFlight* shared) {
    channel = &channelEnd;
    inFlight = shared;
    // Written now, so that the page's first fault in this process does not fall between the
    // keeper's read and its first step.
    inFlight->slot = -1;
    inFlight->step = 0;
    clocks.clear();
    devices.clear();
    lastRead = LastRead();
    forked = false;
    pthread_atfork(nullptr, nullptr, &noteFork);
    for (const void* code :
         {reinterpret_cast<const void*>(&custodyClockSettime),
          reinterpret_cast<const void*>(&custodyClockAdjtime),
          reinterpret_cast<const void*>(&custodyAdjtimex), reinterpret_cast<const void*>(libcSettime),
          reinterpret_cast<const void*>(libcAdjtime), reinterpret_cast<const void*>(libcAdjtimex)}) {
        prefault(code);
    }
    if (exports.setClockGettimeFunc) {
        exports.setClockGettimeFunc(&custodyClockGettime);
    }
    if (exports.setClockSettimeFunc) {
        exports.setClockSettimeFunc(&custodyClockSettime);
    }
    if (exports.setClockAdjtimeFunc) {
        exports.setClockAdjtimeFunc(&custodyClockAdjtime);
    }
    if (exports.setOpenFunc) {
        exports.setOpenFunc(&custodyOpen);
    }
    if (exports.setIoctlFunc) {
        exports.setIoctlFunc(&ioctl);
    }
    if (exports.setAdjtimexFunc) {
        exports.setAdjtimexFunc(&custodyAdjtimex);
    }
}

} // namespace qvtk
