/*
 * Turns the paths that a KronelLocations object reports into a list of key and path views, and
 * that list into one looked-up path, key=path text or a JSON object. Both formatters go over the
 * list twice, first adding up the output size and then producing the bytes. The JSON pass writes
 * through a bare pointer, so its size pass has to match it byte for byte. A key, path or total too
 * large for that sum ends in std::length_error.
 */
#include "location_output.h"

#include <stdint.h>
#include <string.h>

#include <stdexcept>

#include "jsonz/writer.h"
#include "locations/kronel_locations.h"

namespace {

// The longest key or path written as JSON: escaped (at most six bytes per byte, "\u001f") it
// stays within the 32 bits of the kit's JSON writer.
constexpr size_t longestEscapable = UINT32_MAX / 6;

// The length is tested before the call: 715827882 bytes at six each make 4294967292, which still
// fits 32 bits.
size_t escapedSize(std::string_view text) {
    if (text.size() > longestEscapable) {
        throw std::length_error("path too long for JSON output");
    }
    return jsonz_escapedSize(text.data(), text.size());
}

// a + b, or std::length_error when the JSON output would not fit a string.
size_t sum(size_t a, size_t b) {
    // Subtracting first keeps the test itself from wrapping: with a 32-bit size_t, a = 4294967290
    // and b = 10 compare as 4294967290 > 4294967285 and throw, where the plain sum would be 4.
    if (a > SIZE_MAX - b) {
        throw std::length_error("path too long for JSON output");
    }
    return a + b;
}

char* writeEscaped(char* at, std::string_view text) {
    return jsonz_writeEscapedBytes(at, text.data(), text.size());
}

char* writeText(char* at, std::string_view text) {
    memcpy(at, text.data(), text.size());
    return at + text.size();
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

std::string_view pulsorloc::findLocation(const LocationList& list, const std::string& name) {
    for (const Location& location : list) {
        if (location.first == name) {
            return location.second;
        }
    }
    throw std::invalid_argument("invalid location " + name);
}

std::string pulsorloc::formatText(const LocationList& list) {
    // Sized once and appended piece by piece: no temporary per line.
    size_t size = 0;
    for (const Location& location : list) {
        size += location.first.size() + location.second.size() + 2;
    }
    std::string out;
    out.reserve(size);
    for (const Location& location : list) {
        out.append(location.first);
        out += '=';
        out.append(location.second);
        out += '\n';
    }
    return out;
}

std::string pulsorloc::formatJson(const LocationList& list) {
    static const std::string_view open = "{\n", close = "\n}\n", between = ",\n";
    // Sized once and written in place: "key":"path" per member.
    size_t size = open.size() + close.size();
    for (const Location& location : list) {
        size = sum(size, sum(escapedSize(location.first), escapedSize(location.second)));
        // The 5 is four quotes and a colon. For the single pair ("only", "/p") the total is 5 + 6
        // + 7 = 18, then 16 without the surplus separator.
        size = sum(size, 5 + between.size());
    }
    // An empty list has no separator to give back; subtracting one would leave 3 bytes for the 5
    // that are written.
    if (!list.empty()) {
        size -= between.size();
    }
    std::string out(size, '\0');
    char* at = writeText(&out[0], open);
    for (const Location& location : list) {
        // Addresses are compared, not contents, so a later pair equal to the first still gets its
        // separator.
        if (&location != &list.front()) {
            at = writeText(at, between);
        }
        *at++ = '"';
        at = writeEscaped(at, location.first);
        at = writeText(at, "\":\"");
        at = writeEscaped(at, location.second);
        *at++ = '"';
    }
    writeText(at, close);
    return out;
}
