// The interface header first, then the core's: the guard keeps one definition. The hook typedefs
// are exactly the C library's signatures (glibc marks most of them noexcept, which C has not).
#include "qverr/status.h"
#include "qvkrmtk.h"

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

// The setters' and exports' pointer types match the declarations.
static_assert(std::is_same_v<decltype(&qvkrmtk_getAPIVersion), qvkrmtk_GetAPIVersionFn>);
static_assert(std::is_same_v<decltype(&qvkrmtk_initialize), qvkrmtk_InitializeFn>);
static_assert(
    std::is_same_v<decltype(&qvkrmtk_initializeWithPluginConfig), qvkrmtk_InitializeWithPluginConfigFn>);
static_assert(std::is_same_v<decltype(&qvkrmtk_getName), qvkrmtk_GetNameFn>);
static_assert(std::is_same_v<decltype(&qvkrmtk_getTime), qvkrmtk_GetTimeFn>);
static_assert(std::is_same_v<decltype(&qvkrmtk_snapTime), qvkrmtk_SnapTimeFn>);
static_assert(std::is_same_v<decltype(&qvkrmtk_getCorrectionPerSecond), qvkrmtk_GetCorrectionPerSecondFn>);
static_assert(std::is_same_v<decltype(&qvkrmtk_setCorrectionPerSecond), qvkrmtk_SetCorrectionPerSecondFn>);
static_assert(std::is_same_v<decltype(&qvkrmtk_getMaxCorrectionPerSecond), qvkrmtk_GetLimitFn>);
static_assert(std::is_same_v<decltype(&qvkrmtk_getMinCorrectionPerSecond), qvkrmtk_GetLimitFn>);
static_assert(std::is_same_v<decltype(&qvkrmtk_isSeeded), qvkrmtk_IsSeededFn>);
static_assert(std::is_same_v<decltype(&qvkrmtk_finalize), qvkrmtk_FinalizeFn>);
static_assert(std::is_same_v<decltype(&_setClockGettimeFunc), qvkrmtk_SetClockGettimeFuncFn>);
static_assert(std::is_same_v<decltype(&_setClockSettimeFunc), qvkrmtk_SetClockSettimeFuncFn>);
static_assert(std::is_same_v<decltype(&_setClockAdjtimeFunc), qvkrmtk_SetClockAdjtimeFuncFn>);
static_assert(std::is_same_v<decltype(&_setOpenFunc), qvkrmtk_SetOpenFuncFn>);
static_assert(std::is_same_v<decltype(&_setIoctlFunc), qvkrmtk_SetIoctlFuncFn>);
static_assert(std::is_same_v<decltype(&_setAdjtimexFunc), qvkrmtk_SetAdjtimexFuncFn>);

// Interface quantities have fixed widths on every target.
static_assert(std::is_same_v<decltype(qvkrmtk_getAPIVersion()), int32_t>);

// With both headers in, the core's routines take the interface's record unchanged.
static_assert(std::is_same_v<decltype(&qverr_raise), bool (*)(qverr_StatusRecord*, int32_t)>);
static_assert(std::is_same_v<qverr_ReallocFn, decltype(&qverr_defaultRealloc)>);

} // namespace
