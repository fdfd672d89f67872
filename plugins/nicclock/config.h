// The plug-in configuration of libnicclock: the JSON object that qvkrmtk_initializeWithPluginConfig
// takes, read into one record. Only top-level members are read, and a member of another JSON type
// counts as absent. A new member is one field here, one line in parseConfig and its manual entry.
#ifndef NICCLOCK_CONFIG_H
#define NICCLOCK_CONFIG_H

#include <stddef.h>

namespace nicclock {

struct Config {
    // "interface": the network interface whose clock is kept. The kernel takes at most 15
    // characters; the field leaves room for a few more, which only phc2sys sees in full.
    char interfaceName[20] = {};
    // "device": the clock device named by path, for clocks without a network interface; empty when
    // the interface's clock is looked up.
    char devicePath[128] = {};
    bool phc2sysEnable = false;     // "phc2sysEnable": start phc2sys after a successful initialisation
    bool seedWithOsTime = false;    // "seedWithOsTime": set the device from the system clock
    bool keepDeviceOpen = false;    // "keepDeviceOpen": hold one descriptor until finalisation
    bool stepWithSetOffset = false; // "stepWithSetOffset": step inside the kernel

    bool namesDevice() const { return devicePath[0] != '\0'; }
    // What phc2sys takes as its source: the device's path when one is named, else the interface.
    const char* clockSource() const { return namesDevice() ? devicePath : interfaceName; }
};

enum class ConfigError {
    none,
    noClockName,       // neither "interface" nor "device" holds a string
    interfaceTooLong,  // "interface" does not fit interfaceName
    bothClockNames,    // "interface" and "device" both name the clock
    devicePathTooLong, // "device" does not fit devicePath
    notADevicePath,    // "device" is no path under /dev/ by itself
};

struct ConfigResult {
    ConfigError error;
    size_t refusedLength; // the characters of a name that does not fit
};

// Reads the configuration text into config. A name that does not fit is refused rather than cut: a
// cut name could select another interface's clock. A refused configuration leaves config partly
// read; after notADevicePath, devicePath holds the refused path for the report.
ConfigResult parseConfig(const char* text, Config* config);

} // namespace nicclock

#endif
