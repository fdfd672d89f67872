// The exports whose bodies are the same in every keeper, over what the keeper defines for them.
#include "keeper_skeleton.h"

#include <string.h>

QVKRMTK_EXPORT int32_t qvkrmtk_getAPIVersion(void) {
    return QVKRMTK_API_VERSION;
}

QVKRMTK_EXPORT void qvkrmtk_getName(char* name) {
    memcpy(name, keeper::displayName, strlen(keeper::displayName) + 1);
}

QVKRMTK_EXPORT int32_t qvkrmtk_getMaxCorrectionPerSecond(void) {
    return keeper::commonState().maxCorrection;
}

QVKRMTK_EXPORT int32_t qvkrmtk_getMinCorrectionPerSecond(void) {
    return keeper::minimumOf(keeper::commonState().maxCorrection);
}

QVKRMTK_EXPORT int32_t qvkrmtk_isSeeded(void) {
    return keeper::commonState().seeded;
}

QVKRMTK_EXPORT void _setClockGettimeFunc(qvkrmtk_ClockGettimeFn func) {
    keeper::clockCalls().clockGettime.set(func);
}

QVKRMTK_EXPORT void _setClockSettimeFunc(qvkrmtk_ClockSettimeFn func) {
    keeper::clockCalls().clockSettime.set(func);
}
