#include "config.h"

#include <string.h>

#include "jsonz/reader.h"

namespace nicclock {

namespace {

const char devicePrefix[] = "/dev/";

// A boolean member, false when absent or of another type.
bool flag(const char* text, const char* name) {
    return jsonz_getBool(jsonz_findMember(text, name), false, nullptr);
}

// Stores the interface's name; an absent one (or no string) is the missing clock name.
ConfigError takeInterfaceName(const char* name, size_t length, Config* config) {
    if (name[0] == '\0') {
        return ConfigError::noClockName;
    }
    if (length >= sizeof config->interfaceName) {
        return ConfigError::interfaceTooLong;
    }
    memcpy(config->interfaceName, name, length);
    config->interfaceName[length] = '\0';
    return ConfigError::none;
}

// Whether path (length characters, NUL-terminated) names a file under /dev/ by itself: no backslash
// (the characters are taken as they stand, so an escape would not mean what its writer meant) and no
// "." or ".." component that could lead out of /dev/.
bool isDevicePath(const char* path, size_t length) {
    const size_t prefixLength = sizeof devicePrefix - 1;
    if (length <= prefixLength || memcmp(path, devicePrefix, prefixLength) != 0) {
        return false;
    }
    if (memchr(path, '\\', length) != nullptr) {
        return false;
    }
    size_t start = prefixLength;
    for (size_t i = prefixLength; i <= length; ++i) {
        if (i == length || path[i] == '/') {
            const size_t size = i - start;
            if ((size == 1 && path[start] == '.') ||
                (size == 2 && path[start] == '.' && path[start + 1] == '.')) {
                return false;
            }
            start = i + 1;
        }
    }
    return true;
}

// Stores the device's path once it is a path under /dev/ that fits devicePath.
ConfigError takeDevicePath(const char* path, size_t length, Config* config) {
    if (length >= sizeof config->devicePath) {
        return ConfigError::devicePathTooLong;
    }
    memcpy(config->devicePath, path, length);
    config->devicePath[length] = '\0';
    return isDevicePath(config->devicePath, length) ? ConfigError::none : ConfigError::notADevicePath;
}

// "interface" or "device" names the clock; both at once, or neither, is refused. A member of another
// type counts as absent: the reader's default text is the empty one, whereas a string member, even
// an empty one, points at its raw characters inside the text.
ConfigResult takeClockName(const char* text, Config* config) {
    size_t length = 0;
    const char* name = jsonz_getString(jsonz_findMember(text, "interface"), "", &length, nullptr);
    size_t pathLength = 0;
    const char* path = jsonz_getString(jsonz_findMember(text, "device"), "", &pathLength, nullptr);
    if (path[0] == '\0') {
        return {takeInterfaceName(name, length, config), length};
    }
    if (name[0] != '\0') {
        return {ConfigError::bothClockNames, 0};
    }
    return {takeDevicePath(path, pathLength, config), pathLength};
}

} // namespace

ConfigResult parseConfig(const char* text, Config* config) {
    const ConfigResult named = takeClockName(text, config);
    if (named.error != ConfigError::none) {
        return named;
    }
    config->phc2sysEnable = flag(text, "phc2sysEnable");
    config->seedWithOsTime = flag(text, "seedWithOsTime");
    config->keepDeviceOpen = flag(text, "keepDeviceOpen");
    config->stepWithSetOffset = flag(text, "stepWithSetOffset");
    return {ConfigError::none, 0};
}

} // namespace nicclock
