// The printable locations of pulsorloc and their output forms.
#ifndef PULSORLOC_LOCATION_OUTPUT_H
#define PULSORLOC_LOCATION_OUTPUT_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KronelLocations;

namespace pulsorloc {

// (key, path) pairs in print order. They refer to the keys' literals and to the paths held by
// the KronelLocations they were listed from, which must outlive them.
using Location = std::pair<std::string_view, std::string_view>;
using LocationList = std::vector<Location>;

// The public locations; sysConfigDir is not one of them.
LocationList listLocations(const KronelLocations& locations);

// The path of the first pair whose key is exactly name; std::invalid_argument
// "invalid location <name>" when there is none.
std::string_view findLocation(const LocationList& list, const std::string& name);

// key=path lines.
std::string formatText(const LocationList& list);

// One JSON object, one member per line; keys and paths escaped as the JSON writer escapes.
std::string formatJson(const LocationList& list);

} // namespace pulsorloc

#endif
