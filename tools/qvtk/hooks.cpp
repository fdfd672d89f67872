/*
 * Supplies the functions a keeper calls in place of the C library's clock and device calls, and
 * keeps two logs: the writes held back and the clock reads watched. install passes a set of hooks
 * to whichever setters the keeper exports, and the same path puts the C library's functions back.
 * It skips an absent setter silently, so requireRecordingHooks has to come before any keeper call
 * where nothing may be written. Installing and restoring leave both logs as they are; emptying
 * them is up to the caller.
 */
#include "hooks.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ptp_clock.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/timex.h>
#include <time.h>

#include "failure.h"
#include "qvtime/interface_time.h"

namespace qvtk {

namespace {

// The hooks have the C library's signatures, with no room for a context pointer, so what they note
// goes into these file-level logs.
std::vector<RecordedCall> calls;
std::vector<ClockRead> reads;

void record(const char* name, std::vector<std::pair<std::string, int64_t>> arguments) {
    calls.push_back({name, std::move(arguments)});
}

// The timex fields that the modes select, after the modes themselves.
std::vector<std::pair<std::string, int64_t>> timexArguments(const struct timex* buffer) {
    // A field whose mode bit is clear is left out, as the kernel would ignore it and it may hold
    // anything. Modes 0x4002 gives modes, tick and freq.
    std::vector<std::pair<std::string, int64_t>> arguments{{"modes", buffer->modes}};
    if (buffer->modes & ADJ_TICK) {
        arguments.emplace_back("tick", buffer->tick);
    }
    if (buffer->modes & ADJ_FREQUENCY) {
        arguments.emplace_back("freq", buffer->freq);
    }
    if (buffer->modes & ADJ_OFFSET) {
        arguments.emplace_back("offset", buffer->offset);
    }
    if (buffer->modes & ADJ_SETOFFSET) {
        arguments.emplace_back("time.tv_sec", buffer->time.tv_sec);
        arguments.emplace_back("time.tv_usec", buffer->time.tv_usec);
    }
    if (buffer->modes & ADJ_STATUS) {
        arguments.emplace_back("status", buffer->status);
    }
    return arguments;
}

int passClockGettime(clockid_t clockId, struct timespec* time) {
    return clock_gettime(clockId, time);
}

int recordClockSettime(clockid_t clockId, const struct timespec* time) {
    record("clock_settime", {{"clock", clockId}, {"tv_sec", time->tv_sec}, {"tv_nsec", time->tv_nsec}});
    return 0;
}

int recordClockAdjtime(clockid_t clockId, struct timex* buffer) {
    // With modes 0 the call is a query: the kernel fills the buffer, so the keeper sees the
    // clock's real state even while its writes are held back.
    if (buffer->modes == 0) {
        return clock_adjtime(clockId, buffer);
    }
    std::vector<std::pair<std::string, int64_t>> arguments{{"clock", clockId}};
    for (auto& argument : timexArguments(buffer)) {
        arguments.push_back(std::move(argument));
    }
    record("clock_adjtime", std::move(arguments));
    // These calls return the clock's state on success, and TIME_OK is the plain one (0). The
    // buffer stays as the keeper filled it.
    return TIME_OK;
}

int recordAdjtimex(struct timex* buffer) {
    if (buffer->modes == 0) {
        return adjtimex(buffer);
    }
    record("adjtimex", timexArguments(buffer));
    return TIME_OK;
}

int passOpen(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, unsigned));
        va_end(arguments);
    }
    return open(path, flags, mode);
}

// PTP requests that only read from the device.
bool readsOnly(unsigned long request) {
    switch (request) {
    case PTP_CLOCK_GETCAPS:
    case PTP_SYS_OFFSET:
    case PTP_SYS_OFFSET_PRECISE:
    case PTP_SYS_OFFSET_EXTENDED:
    case PTP_PIN_GETFUNC:
#ifdef PTP_CLOCK_GETCAPS2
    // The newer kernel headers brought this second set of requests in together, so testing for one
    // name covers the group; older headers would not compile these cases.
    case PTP_CLOCK_GETCAPS2:
    case PTP_SYS_OFFSET2:
    case PTP_SYS_OFFSET_PRECISE2:
    case PTP_SYS_OFFSET_EXTENDED2:
    case PTP_PIN_GETFUNC2:
#endif
        return true;
    // A request not listed counts as a write: it is recorded and kept from the device, so a new
    // read request must be added above to get through.
    default:
        return false;
    }
}

int recordIoctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (readsOnly(request)) {
        return ioctl(fd, request, argument);
    }
    // Only the descriptor and the request number are kept; what the argument points to is neither
    // logged nor changed.
    record("ioctl", {{"fd", fd}, {"request", int64_t(request)}});
    return 0;
}

} // namespace

// Returns the live log, not a copy: a further keeper write or a clear changes it and can
// invalidate references to its elements.
const std::vector<RecordedCall>& recordedCalls() {
    return calls;
}

void clearRecordedCalls() {
    calls.clear();
}

std::string describe(const RecordedCall& call) {
    std::string text = call.name + "(";
    for (size_t i = 0; i < call.arguments.size(); ++i) {
        const auto& [name, value] = call.arguments[i];
        char number[32];
        // Bit masks and request numbers are shown in hex, the rest as signed decimals, since
        // offsets and frequencies may be negative.
        const bool hex = name == "modes" || name == "request" || name == "status";
        snprintf(number, sizeof number, hex ? "0x%llx" : "%lld", static_cast<long long>(value));
        text += (i ? ", " : "") + name + "=" + number;
    }
    return text + ")";
}

namespace {

int install(const Exports& exports, const qvkrmtk_Hooks& hooks) {
    int installed = 0;
    // Generic because each setter takes a different function type; a null setter is an export the
    // keeper lacks and is not counted.
    auto set = [&](auto setter, auto hook) {
        if (setter) {
            setter(hook);
            ++installed;
        }
    };
    set(exports.setClockGettimeFunc, hooks.clockGettime);
    set(exports.setClockSettimeFunc, hooks.clockSettime);
    set(exports.setClockAdjtimeFunc, hooks.clockAdjtime);
    set(exports.setOpenFunc, hooks.open);
    set(exports.setIoctlFunc, hooks.ioctl);
    set(exports.setAdjtimexFunc, hooks.adjtimex);
    return installed;
}

} // namespace

void requireRecordingHooks(const Exports& exports, const std::string& what) {
    // Both gaps are gathered before throwing, so one message names everything the keeper lacks.
    std::string missing;
    if (!exports.setClockSettimeFunc) {
        missing = "_setClockSettimeFunc";
    }
    if (!exports.setAdjtimexFunc && !exports.setClockAdjtimeFunc) {
        missing +=
            std::string(missing.empty() ? "" : " and ") + "both _setAdjtimexFunc and _setClockAdjtimeFunc";
    }
    if (!missing.empty()) {
        throw Failure(exitKeeper, "the keeper exports no " + missing + ", so " + what +
                                      " cannot keep it from writing the clock; nothing was called");
    }
}

int installRecordingHooks(const Exports& exports) {
    // The initialiser is positional, so its order has to follow the members of qvkrmtk_Hooks.
    return install(exports, {&passClockGettime, &recordClockSettime, &recordClockAdjtime, &passOpen,
                             &recordIoctl, &recordAdjtimex});
}

// From here on the keeper's writes reach the kernel again.
void restoreCLibraryCalls(const Exports& exports) {
    install(exports, {&clock_gettime, &clock_settime, &clock_adjtime, &open, &ioctl, &adjtimex});
}

int failingClockGettime(clockid_t, struct timespec*) {
    errno = EIO;
    return -1;
}

int watchingClockGettime(clockid_t clockId, struct timespec* time) {
    const int result = clock_gettime(clockId, time);
    int64_t total = 0;
    // A time beyond 64 bits of nanoseconds is passed on but not kept: no step is judged against it.
    if (result == 0 && qvtime::countOf(int64_t(time->tv_sec), int64_t(time->tv_nsec), &total)) {
        // The log's size places the read among the writes: callsBefore 2 means after calls[1] and
        // before calls[2]. Clearing the calls alone would leave earlier reads with positions that
        // no longer match.
        reads.push_back({clockId, total, calls.size()});
    }
    return result;
}

const std::vector<ClockRead>& watchedReads() {
    return reads;
}

void clearWatchedReads() {
    reads.clear();
}

} // namespace qvtk
