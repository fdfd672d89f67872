// The eighteen functions of keeper interface version 3 in one list, for the hosts in this tree
// (the test host and qvtk): the pointers they resolve, by name, from a dlopen'ed keeper. It is
// not installed; a keeper only needs qvkrmtk.h.
#ifndef QVKRMTK_EXPORTS_H
#define QVKRMTK_EXPORTS_H

#include <dlfcn.h>

#include <array>

#include "qvkrmtk.h"

// X(name, member, type, required): required marks what every keeper must export.
#define QVKRMTK_EXPORT_LIST(X)                                                                               \
    X(qvkrmtk_getAPIVersion, getAPIVersion, qvkrmtk_GetAPIVersionFn, true)                                   \
    X(qvkrmtk_initialize, initialize, qvkrmtk_InitializeFn, true)                                            \
    X(qvkrmtk_initializeWithPluginConfig, initializeWithPluginConfig, qvkrmtk_InitializeWithPluginConfigFn,  \
      false)                                                                                                 \
    X(qvkrmtk_getName, getName, qvkrmtk_GetNameFn, true)                                                     \
    X(qvkrmtk_getTime, getTime, qvkrmtk_GetTimeFn, true)                                                     \
    X(qvkrmtk_snapTime, snapTime, qvkrmtk_SnapTimeFn, true)                                                  \
    X(qvkrmtk_getCorrectionPerSecond, getCorrectionPerSecond, qvkrmtk_GetCorrectionPerSecondFn, true)        \
    X(qvkrmtk_setCorrectionPerSecond, setCorrectionPerSecond, qvkrmtk_SetCorrectionPerSecondFn, true)        \
    X(qvkrmtk_getMaxCorrectionPerSecond, getMaxCorrectionPerSecond, qvkrmtk_GetLimitFn, true)                \
    X(qvkrmtk_getMinCorrectionPerSecond, getMinCorrectionPerSecond, qvkrmtk_GetLimitFn, true)                \
    X(qvkrmtk_isSeeded, isSeeded, qvkrmtk_IsSeededFn, true)                                                  \
    X(qvkrmtk_finalize, finalize, qvkrmtk_FinalizeFn, true)                                                  \
    X(_setClockGettimeFunc, setClockGettimeFunc, qvkrmtk_SetClockGettimeFuncFn, false)                       \
    X(_setClockSettimeFunc, setClockSettimeFunc, qvkrmtk_SetClockSettimeFuncFn, false)                       \
    X(_setClockAdjtimeFunc, setClockAdjtimeFunc, qvkrmtk_SetClockAdjtimeFuncFn, false)                       \
    X(_setOpenFunc, setOpenFunc, qvkrmtk_SetOpenFuncFn, false)                                               \
    X(_setIoctlFunc, setIoctlFunc, qvkrmtk_SetIoctlFuncFn, false)                                            \
    X(_setAdjtimexFunc, setAdjtimexFunc, qvkrmtk_SetAdjtimexFuncFn, false)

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
