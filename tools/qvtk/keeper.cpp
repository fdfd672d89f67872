#include "keeper.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>

#include "failure.h"
#include "jsonz/reader.h"
#include "locations/kronel_locations.h"
#include "qvdynlib/dynload.h"
#include "qverr/scoped_status.h"

namespace qvtk {

namespace {

// The keepers' own functions, by slot: a process holds at most two keepers at a time (follow's
// keeper and its reference).
constexpr size_t slotCount = 2;
Exports direct[slotCount];
bool slotTaken[slotCount];
const char* inProgress = nullptr;

class CallScope {
public:
    explicit CallScope(const char* name) : previous_(inProgress) { inProgress = name; }
    ~CallScope() { inProgress = previous_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    const char* previous_;
};

// Stands in for one export of the keeper in a slot: notes the call in progress, then makes it.
template <typename Fn> struct Through;
template <typename R, typename... A> struct Through<R (*)(A...)> {
    using Fn = R (*)(A...);
    template <size_t slot, Fn Exports::*member, const char* name> static R call(A... arguments) {
        const CallScope scope(name);
        return (direct[slot].*member)(arguments...);
    }
};

#define QVTK_EXPORT_NAME(name, member, type, required) constexpr char member##Name[] = #name;
QVKRMTK_EXPORT_LIST(QVTK_EXPORT_NAME)
#undef QVTK_EXPORT_NAME

// Every resolved export of table goes through its stand-in from now on.
template <size_t slot> void callThrough(Exports& table) {
    direct[slot] = table;
#define QVTK_THROUGH(name, member, type, required)                                                           \
    if (table.member) {                                                                                      \
        table.member = &Through<type>::call<slot, &Exports::member, member##Name>;                           \
    }
    QVKRMTK_EXPORT_LIST(QVTK_THROUGH)
#undef QVTK_THROUGH
}

// The loader's own reason (dlerror's text) from the error data of a failed load, without the path
// it starts with; "" when the record holds none (its data could not be allocated).
std::string loaderReason(const qverr_StatusRecord& status, const std::string& path) {
    const char* internal =
        status.jsonBuffer ? jsonz_findMember(status.jsonBuffer, "internal_error") : nullptr;
    const char* at = internal ? jsonz_findMember(internal, "string") : nullptr;
    size_t length = 0;
    const char* end = nullptr;
    const char* raw = at ? jsonz_getString(at, nullptr, &length, &end) : nullptr;
    std::string reason(length + 1, '\0');
    if (!end || !jsonz_unescape(raw, length, &reason[0])) {
        return "";
    }
    reason.resize(strlen(reason.c_str()));
    const std::string prefix = path + ": ";
    if (reason.compare(0, prefix.size(), prefix) == 0) {
        reason.erase(0, prefix.size());
    }
    return reason;
}

size_t takeSlot(const std::string& path) {
    for (size_t slot = 0; slot < slotCount; ++slot) {
        if (!slotTaken[slot]) {
            slotTaken[slot] = true;
            return slot;
        }
    }
    throw Failure(exitKeeper, "cannot load keeper " + path + ": qvtk holds two keepers already");
}

} // namespace

const char* keeperCallInProgress() {
    return inProgress;
}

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
    // The loader's answer for a missing file is a status code and a document; say it plainly.
    if (access(path.c_str(), F_OK) != 0) {
        throw Failure(exitKeeper, "cannot load keeper " + path + ": " + strerror(errno) +
                                      " (a bare name stands for lib<name>.so in the time keepers directory; "
                                      "give a path to load another file)");
    }
    qverr::LocalStatus status;
    handle_ = qvdynlib_load(path.c_str(), RTLD_NOW | RTLD_LOCAL, &status);
    if (!handle_) {
        // One line with the loader's reason; the whole record only when that reason was lost.
        const std::string reason = loaderReason(status, path);
        if (reason.empty()) {
            throw Failure(exitKeeper, "cannot load keeper " + path, status);
        }
        throw Failure(exitKeeper, "cannot load keeper " + path + ": " + reason, status,
                      Failure::RecordInMessage{});
    }
    try {
        slot_ = takeSlot(path);
    } catch (...) {
        qvdynlib_unload(handle_);
        throw;
    }
    qvkrmtk::resolveExports(handle_, exports_);
    slot_ == 0 ? callThrough<0>(exports_) : callThrough<1>(exports_);
}

Keeper::~Keeper() {
    if (initialised_) {
        finalise();
    }
    qvdynlib_unload(handle_);
    slotTaken[slot_] = false;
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
        std::string message = std::string(call) + " failed";
        if (!config && exports_.initializeWithPluginConfig) {
            message += " (this keeper takes a configuration and none was given: --config FILE or "
                       "--config-json TEXT, e.g. '{\"interface\":\"eth0\"}' for the NIC clock keeper)";
        }
        throw Failure(exitCallFailed, message, status);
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
