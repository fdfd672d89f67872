#include "location_output.h"

#include <stdint.h>

#include <stdexcept>

#include "jsonz/writer.h"
#include "locations/kronel_locations.h"

namespace {

// An escaped byte takes at most six bytes ("\u001f"); up to this length the writer's 32-bit
// escaped length cannot saturate, so the room made below is always what is written.
constexpr size_t longestEscapable = UINT32_MAX / 6;

void appendEscaped(std::string& out, const std::string& text) {
    if (text.size() > longestEscapable)
        throw std::length_error("path too long for JSON output");
    const size_t start = out.size();
    out.resize(start + jsonz_escapedLength(text.c_str()));
    jsonz_writeEscaped(&out[start], text.c_str());
}

} // namespace

pulsorloc::LocationList pulsorloc::listLocations(const KronelLocations& locations) {
    return {
        {"kronelDir", locations.kronelDir()},
        {"runtimeDir", locations.runtimeDir()},
        {"persistDir", locations.persistDir()},
        {"configBinary", locations.configBinary()},
        {"daemonBinary", locations.daemonBinary()},
        {"daemonPidFile", locations.daemonPidFile()},
        {"persistentKrmJson", locations.persistentKrmJson()},
        {"runtimeKrmJson", locations.runtimeKrmJson()},
        {"timeReferenceDir", locations.timeReferenceDir()},
        {"timeKeeperDir", locations.timeKeeperDir()},
        {"servoDir", locations.servoDir()},
        {"qvkrmdLogFile", locations.qvkrmdLogFile()},
    };
}

const std::string& pulsorloc::findLocation(const LocationList& list, const std::string& name) {
    for (const auto& location : list)
        if (location.first == name)
            return location.second;
    throw std::invalid_argument("invalid location " + name);
}

std::string pulsorloc::formatText(const LocationList& list) {
    // Sized once and appended piece by piece: no temporary per line.
    size_t size = 0;
    for (const auto& location : list) {
        size += location.first.size() + location.second.size() + 2;
    }
    std::string out;
    out.reserve(size);
    for (const auto& location : list) {
        out.append(location.first).append(1, '=').append(location.second).append(1, '\n');
    }
    return out;
}

std::string pulsorloc::formatJson(const LocationList& list) {
    std::string out = "{\n";
    bool first = true;
    for (const auto& location : list) {
        if (!first)
            out += ",\n";
        first = false;
        out += '"';
        appendEscaped(out, location.first);
        out += "\":\"";
        appendEscaped(out, location.second);
        out += '"';
    }
    out += "\n}\n";
    return out;
}
