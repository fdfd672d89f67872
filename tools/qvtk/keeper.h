// A time keeper loaded as the daemon loads it: dlopen (RTLD_NOW | RTLD_LOCAL), the interface's
// exports resolved by name, the version checked, initialised with or without its configuration,
// finalised and unloaded. qvtk knows keepers only through this interface.
#ifndef QVTK_KEEPER_H
#define QVTK_KEEPER_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "qvkrmtk_exports.h"

namespace qvtk {

using Exports = qvkrmtk::Exports;
using ExportSlot = qvkrmtk::ExportSlot;

// The keeper call in progress ("qvkrmtk_getTime"), or null. Every call through a Keeper's exports
// is noted, so that a process end that starts inside a keeper call can be named.
const char* keeperCallInProgress();

// Where a keeper named KEEPER on the command line lives: a name without "/" and without ".so" is
// "lib" + name + ".so" in the service's time keepers directory; anything else is a path.
std::string keeperPath(const std::string& keeper);

// At most two keepers are loaded at a time (follow's keeper and its reference).
class Keeper {
public:
    // Loads the library and resolves the exports; throws Failure (exit 3) when it cannot be loaded
    // or two keepers are loaded already.
    explicit Keeper(const std::string& path);
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    const std::string& path() const { return path_; }
    const Exports& exports() const { return exports_; }
    std::array<ExportSlot, qvkrmtk::exportCount> slots() { return qvkrmtk::exportSlots(exports_); }

    // Throws Failure (exit 3) unless every required export is present and the version is 3.
    void requireContract();
    // The exports part of requireContract alone: calls nothing in the keeper.
    void requireExports();

    // qvkrmtk_initializeWithPluginConfig with config ("{}" when none is given) where exported,
    // else qvkrmtk_initialize. Throws Failure (exit 1) with the keeper's status when it fails, or
    // (exit 2) when a configuration is given to a keeper that takes none.
    void initialise(const std::string* config);
    void finalise();

    // The display name, read into a buffer far larger than the 16 bytes the contract allows.
    std::string name();

private:
    std::string path_;
    void* handle_ = nullptr;
    size_t slot_ = 0; // of the two a process holds
    Exports exports_;
    bool initialised_ = false;
};

} // namespace qvtk

#endif
