// Time as it crosses the keeper interface: signed 64-bit nanoseconds, seconds x 1000000000 +
// nanoseconds. Every conversion between that count and the kernel's struct timespec lives here.
//
// The one overflow rule: sums and products of counts wrap (they are taken modulo 2^64, never
// undefined), so a time beyond the 64-bit range turns into one the kernel refuses, and a caller that
// must not take a wrapped count asks countOf, which says so; a time becomes a struct timespec only
// when its seconds fit the C library's time_t, or the conversion fails with EOVERFLOW before any call.
#ifndef QVTIME_INTERFACE_TIME_H
#define QVTIME_INTERFACE_TIME_H

#include <errno.h>
#include <stdint.h>
#include <time.h>

#include <limits>

namespace qvtime {

constexpr int64_t nsPerSecond = 1000000000;

// a + b modulo 2^64.
constexpr int64_t wrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The count of a timespec, seconds x 1000000000 + nanoseconds, modulo 2^64.
inline int64_t toNanoseconds(const struct timespec& time) {
    const uint64_t seconds = static_cast<uint64_t>(static_cast<int64_t>(time.tv_sec));
    const uint64_t nanoseconds = static_cast<uint64_t>(static_cast<int64_t>(time.tv_nsec));
    return static_cast<int64_t>(seconds * static_cast<uint64_t>(nsPerSecond) + nanoseconds);
}

// The count seconds x 1000000000 + nanoseconds; false, leaving *count alone, when it lies beyond the
// 64-bit range (where toNanoseconds wraps).
inline bool countOf(int64_t seconds, int64_t nanoseconds, int64_t* count) {
    int64_t scaled = 0;
    int64_t sum = 0;
    if (__builtin_mul_overflow(seconds, nsPerSecond, &scaled) ||
        __builtin_add_overflow(scaled, nanoseconds, &sum)) {
        return false;
    }
    *count = sum;
    return true;
}

// A count as whole seconds and nanoseconds: seconds x 1000000000 + nanoseconds is the count.
struct Split {
    int64_t seconds;
    int64_t nanoseconds;
};

// Both parts truncated toward zero, so both carry the count's sign: -1500000000 is -1 s and
// -500000000 ns.
constexpr Split splitTruncated(int64_t count) {
    return {count / nsPerSecond, count % nsPerSecond};
}

// The nanoseconds in [0, 1 s) and the sign in the seconds, as the kernel takes a time: -1500000000
// is -2 s and 500000000 ns.
constexpr Split splitFloored(int64_t count) {
    const Split truncated = splitTruncated(count);
    if (truncated.nanoseconds < 0) {
        return {truncated.seconds - 1, truncated.nanoseconds + nsPerSecond};
    }
    return truncated;
}

// time + step added part by part: the seconds and the nanoseconds summed each on their own, and
// the nanoseconds carried once into [0, 1 s).
constexpr Split addSplit(const Split& time, const Split& step) {
    Split sum = {wrappingAdd(time.seconds, step.seconds), wrappingAdd(time.nanoseconds, step.nanoseconds)};
    if (sum.nanoseconds >= nsPerSecond) {
        sum.seconds = wrappingAdd(sum.seconds, 1);
        sum.nanoseconds -= nsPerSecond;
    } else if (sum.nanoseconds < 0) {
        sum.seconds = wrappingAdd(sum.seconds, -1);
        sum.nanoseconds += nsPerSecond;
    }
    return sum;
}

// time + offset, the offset split truncated: a time whose nanoseconds lay in [0, 1 s) gives the
// time at offset from it, normalised.
constexpr Split addOffset(const Split& time, int64_t offset) {
    return addSplit(time, splitTruncated(offset));
}

// The parts of a timespec as they stand.
inline Split splitOf(const struct timespec& time) {
    return {static_cast<int64_t>(time.tv_sec), static_cast<int64_t>(time.tv_nsec)};
}

// Whether seconds fit the C library's time_t; always with a 64-bit time_t.
constexpr bool fitsTimeT(int64_t seconds) {
    if constexpr (sizeof(time_t) < sizeof(int64_t)) {
        return seconds >= std::numeric_limits<time_t>::min() && seconds <= std::numeric_limits<time_t>::max();
    }
    return true;
}

// Writes time as a timespec. Fails with errno EOVERFLOW, leaving *out alone, when its seconds do not
// fit time_t (a 32-bit time_t would wrap them to a time decades away).
inline bool toTimespec(const Split& time, struct timespec* out) {
    if (!fitsTimeT(time.seconds)) {
        errno = EOVERFLOW;
        return false;
    }
    out->tv_sec = static_cast<time_t>(time.seconds);
    out->tv_nsec = static_cast<long>(time.nanoseconds);
    return true;
}

} // namespace qvtime

#endif
