// The functions of keeper interface version 3 and the optional ones beside it in one list, the only
// one in this tree: the hosts (the test host and qvtk) resolve these pointers by name from a
// dlopen'ed keeper, and the build reads the list (cmake/keeper_interface.cmake) for the keepers'
// registrations, which name the optional functions each keeper exports (qv_add_keeper,
// cmake/keepers.cmake). It is not installed; a keeper only needs qvkrmtk.h. The list and the hook
// table compile as C too; the resolved table is C++.
#ifndef QVKRMTK_EXPORTS_H
#define QVKRMTK_EXPORTS_H

#include "qvkrmtk.h"

// X(name, member, type, required): required marks what every keeper must export. One entry a line,
// which the build's reader needs.
// clang-format off
#define QVKRMTK_EXPORT_LIST(X)                                                                                     \
    X(qvkrmtk_getAPIVersion, getAPIVersion, qvkrmtk_GetAPIVersionFn, true)                                         \
    X(qvkrmtk_initialize, initialize, qvkrmtk_InitializeFn, true)                                                  \
    X(qvkrmtk_initializeWithPluginConfig, initializeWithPluginConfig, qvkrmtk_InitializeWithPluginConfigFn, false) \
    X(qvkrmtk_getName, getName, qvkrmtk_GetNameFn, true)                                                           \
    X(qvkrmtk_getTime, getTime, qvkrmtk_GetTimeFn, true)                                                           \
    X(qvkrmtk_snapTime, snapTime, qvkrmtk_SnapTimeFn, true)                                                        \
    X(qvkrmtk_getCorrectionPerSecond, getCorrectionPerSecond, qvkrmtk_GetCorrectionPerSecondFn, true)              \
    X(qvkrmtk_setCorrectionPerSecond, setCorrectionPerSecond, qvkrmtk_SetCorrectionPerSecondFn, true)              \
    X(qvkrmtk_getMaxCorrectionPerSecond, getMaxCorrectionPerSecond, qvkrmtk_GetLimitFn, true)                      \
    X(qvkrmtk_getMinCorrectionPerSecond, getMinCorrectionPerSecond, qvkrmtk_GetLimitFn, true)                      \
    X(qvkrmtk_isSeeded, isSeeded, qvkrmtk_IsSeededFn, true)                                                        \
    X(qvkrmtk_finalize, finalize, qvkrmtk_FinalizeFn, true)                                                        \
    X(qvkrmtk_getCrossTimestamp, getCrossTimestamp, qvkrmtk_GetCrossTimestampFn, false)                            \
    X(_setClockGettimeFunc, setClockGettimeFunc, qvkrmtk_SetClockGettimeFuncFn, false)                             \
    X(_setClockSettimeFunc, setClockSettimeFunc, qvkrmtk_SetClockSettimeFuncFn, false)                             \
    X(_setClockAdjtimeFunc, setClockAdjtimeFunc, qvkrmtk_SetClockAdjtimeFuncFn, false)                             \
    X(_setOpenFunc, setOpenFunc, qvkrmtk_SetOpenFuncFn, false)                                                     \
    X(_setIoctlFunc, setIoctlFunc, qvkrmtk_SetIoctlFuncFn, false)                                                  \
    X(_setAdjtimexFunc, setAdjtimexFunc, qvkrmtk_SetAdjtimexFuncFn, false)
// clang-format on

// One replacement per entry of a keeper's system call table, as its hook setters take them; for C
// hosts too.
typedef struct qvkrmtk_Hooks {
    qvkrmtk_ClockGettimeFn clockGettime;
    qvkrmtk_ClockSettimeFn clockSettime;
    qvkrmtk_ClockAdjtimeFn clockAdjtime;
    qvkrmtk_OpenFn open;
    qvkrmtk_IoctlFn ioctl;
    qvkrmtk_AdjtimexFn adjtimex;
} qvkrmtk_Hooks;

#ifdef __cplusplus

#include <dlfcn.h>

#include <array>

namespace qvkrmtk {

// Every pointer is null until resolved, and stays null for a function the keeper does not export.
struct Exports {
#define QVKRMTK_EXPORT_MEMBER(name, member, type, required) type member = nullptr;
    QVKRMTK_EXPORT_LIST(QVKRMTK_EXPORT_MEMBER)
#undef QVKRMTK_EXPORT_MEMBER
};

// One export: its name, whether every keeper must have it, and where it lands.
struct ExportSlot {
    const char* name;
    bool required;
    void** slot;
};

#define QVKRMTK_EXPORT_COUNT_ONE(name, member, type, required) +1
inline constexpr size_t exportCount = 0 QVKRMTK_EXPORT_LIST(QVKRMTK_EXPORT_COUNT_ONE);
#undef QVKRMTK_EXPORT_COUNT_ONE

// The slots of e, in the interface's order.
inline std::array<ExportSlot, exportCount> exportSlots(Exports& e) {
#define QVKRMTK_EXPORT_SLOT(name, member, type, required)                                                    \
    {#name, required, reinterpret_cast<void**>(&e.member)},
    return {{QVKRMTK_EXPORT_LIST(QVKRMTK_EXPORT_SLOT)}};
#undef QVKRMTK_EXPORT_SLOT
}

// dlsym of every export in the library behind handle; what it lacks is left null.
inline void resolveExports(void* handle, Exports& e) {
    for (const ExportSlot& slot : exportSlots(e)) {
        *slot.slot = dlsym(handle, slot.name);
    }
}

} // namespace qvkrmtk

#endif

#endif
