// The interface header first, then the core's: the guard keeps one definition. The hook typedefs
// are exactly the C library's signatures (glibc marks most of them noexcept, which C has not).
#include "qverr/status.h"
#include "qvkrmtk.h"
#include "qvkrmtk_exports.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/timex.h>
#include <time.h>
#include <type_traits>

namespace {

template <class R, class... A> R (*plain(R (*)(A...)))(A...);
template <class R, class... A> R (*plain(R (*)(A...) noexcept))(A...);
template <class R, class... A> R (*plain(R (*)(A..., ...)))(A..., ...);
template <class R, class... A> R (*plain(R (*)(A..., ...) noexcept))(A..., ...);

static_assert(std::is_same_v<decltype(plain(&::clock_gettime)), qvkrmtk_ClockGettimeFn>);
static_assert(std::is_same_v<decltype(plain(&::clock_settime)), qvkrmtk_ClockSettimeFn>);
static_assert(std::is_same_v<decltype(plain(&::clock_adjtime)), qvkrmtk_ClockAdjtimeFn>);
static_assert(std::is_same_v<decltype(plain(&::open)), qvkrmtk_OpenFn>);
static_assert(std::is_same_v<decltype(plain(&::ioctl)), qvkrmtk_IoctlFn>);
static_assert(std::is_same_v<decltype(plain(&::adjtimex)), qvkrmtk_AdjtimexFn>);

// Every function of the hosts' list has the pointer type that the list pairs it with, and the list
// holds every function and hook setter that qvkrmtk.h declares (the count below is the header's).
#define QVKRMTK_CHECK_TYPE(name, member, type, required)                                                     \
    static_assert(std::is_same_v<decltype(&name), type>, #name);
QVKRMTK_EXPORT_LIST(QVKRMTK_CHECK_TYPE)
#undef QVKRMTK_CHECK_TYPE
static_assert(qvkrmtk::exportCount == 19);

// Interface quantities have fixed widths on every target.
static_assert(std::is_same_v<decltype(qvkrmtk_getAPIVersion()), int32_t>);

// With both headers in, the core's routines take the interface's record unchanged.
static_assert(std::is_same_v<decltype(&qverr_raise), bool (*)(qverr_StatusRecord*, int32_t)>);
static_assert(std::is_same_v<qverr_ReallocFn, decltype(&qverr_defaultRealloc)>);

} // namespace
