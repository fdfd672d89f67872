#include "keeper.h"

#include <dlfcn.h>
#include <string.h>

#include <boost/filesystem/path.hpp>

#include "failure.h"
#include "locations/kronel_locations.h"
#include "qvdynlib/dynload.h"
#include "qverr/scoped_status.h"

namespace qvtk {

std::string keeperPath(const std::string& keeper) {
    const bool bareName = keeper.find('/') == std::string::npos &&
                          (keeper.size() < 3 || keeper.compare(keeper.size() - 3, 3, ".so") != 0) &&
                          keeper.find(".so.") == std::string::npos;
    if (!bareName) {
        return keeper;
    }
    const KronelLocations locations(false);
    return (boost::filesystem::path(locations.timeKeeperDir()) / ("lib" + keeper + ".so")).string();
}

Keeper::Keeper(const std::string& path) : path_(path) {
    qverr::LocalStatus status;
    handle_ = qvdynlib_load(path.c_str(), RTLD_NOW | RTLD_LOCAL, &status);
    if (!handle_) {
        throw Failure(exitKeeper, "cannot load keeper " + path, status);
    }
    qvkrmtk::resolveExports(handle_, exports_);
}

Keeper::~Keeper() {
    if (initialised_) {
        finalise();
    }
    qvdynlib_unload(handle_);
}

void Keeper::requireContract() {
    requireExports();
    const int32_t version = exports_.getAPIVersion();
    if (version != QVKRMTK_API_VERSION) {
        throw Failure(exitKeeper, path_ + " has interface version " + std::to_string(version) + ", not " +
                                      std::to_string(QVKRMTK_API_VERSION));
    }
}

void Keeper::requireExports() {
    std::string missing;
    for (const ExportSlot& slot : slots()) {
        if (slot.required && !*slot.slot) {
            missing += missing.empty() ? slot.name : std::string(", ") + slot.name;
        }
    }
    if (!missing.empty()) {
        throw Failure(exitKeeper, path_ + " lacks " + missing);
    }
}

void Keeper::initialise(const std::string* config) {
    qverr::LocalStatus status;
    const char* call = "qvkrmtk_initializeWithPluginConfig";
    if (exports_.initializeWithPluginConfig) {
        exports_.initializeWithPluginConfig(config ? config->c_str() : "{}", &status);
    } else if (config) {
        throw Failure(exitUsage, "--config given, but " + path_ +
                                     " takes no configuration "
                                     "(it exports no qvkrmtk_initializeWithPluginConfig)");
    } else {
        call = "qvkrmtk_initialize";
        exports_.initialize(&status);
    }
    // Finalisation follows even a failed initialisation, which may have started something.
    initialised_ = true;
    if (status.code < 0) {
        throw Failure(exitCallFailed, std::string(call) + " failed", status);
    }
}

void Keeper::finalise() {
    initialised_ = false;
    exports_.finalize();
}

std::string Keeper::name() {
    char buffer[4096];
    memset(buffer, 0, sizeof buffer);
    exports_.getName(buffer);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

} // namespace qvtk
