// The offsets a step inside the kernel (ADJ_SETOFFSET | ADJ_NANO) is tried with, and what the kernel
// must be given for each: the nanoseconds in [0, 1 s), the sign in the seconds.
#ifndef QVTEST_SET_OFFSET_CASES_H
#define QVTEST_SET_OFFSET_CASES_H

#include <cstdint>

namespace qvtest {

struct SetOffsetCase {
    int64_t offset;
    int64_t seconds;
    int64_t nanoseconds;
};

inline constexpr SetOffsetCase setOffsetCases[] = {
    {1500000000, 1, 500000000},
    {-1500000000, -2, 500000000},
    {-1, -1, 999999999},
    {1000000000, 1, 0},
    {-1000000000, -1, 0},
    {500, 0, 500},
    {0, 0, 0},
    {INT64_C(-9000000000000000000), INT64_C(-9000000000), 0},
    {INT64_MAX, INT64_C(9223372036), 854775807},
    {INT64_MIN, INT64_C(-9223372037), 145224192},
};

// Whether the case's seconds fit a 32-bit time_t: a keeper built without 64-bit time refuses the rest.
constexpr bool fitsThirtyTwoBits(const SetOffsetCase& c) {
    return c.seconds >= INT32_MIN && c.seconds <= INT32_MAX;
}

} // namespace qvtest

#endif
