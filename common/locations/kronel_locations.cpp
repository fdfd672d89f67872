#include "locations/kronel_locations.h"

#include <syslog.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "qverr/platform.h"
#include "qvsysq/shared_dir.h"
#include "qvsysq/stdpath.h"

namespace {

// A failed query costs one warning and yields the built-in value; the model itself never fails
// because of a query. The warning is a literal without conversions and serves as the format.
#define QUERY_OR(query, fallback)                                                                            \
    []() -> std::string {                                                                                    \
        try {                                                                                                \
            return query();                                                                                  \
        } catch (...) {                                                                                      \
            syslog(LOG_WARNING, #query "() failed");                                                         \
            return fallback;                                                                                 \
        }                                                                                                    \
    }()

std::string multiarchLibDir() {
    return QUERY_OR(qvsysq::get_multiarchlibdir, QV_MULTIARCH_LIBDIR);
}
std::string sharedDir() {
    return QUERY_OR(qvsysq::getQVSharedDir, "/usr/local/quovant/shared");
}
std::string runStateDir() {
    return QUERY_OR(qvsysq::get_runstatedir, "/var/run");
}
std::string sysConfDir() {
    return QUERY_OR(qvsysq::get_sysconfdir, "/etc");
}
std::string sharedStateDir() {
    return QUERY_OR(qvsysq::get_sharedstatedir, "/var/lib");
}
std::string binDir() {
    return QUERY_OR(qvsysq::get_bindir, "/usr/bin");
}
std::string localStateDir() {
    return QUERY_OR(qvsysq::get_localstatedir, "/var");
}

// Throws boost::filesystem::filesystem_error for every failure but ENOENT and ENOTDIR.
bool missing(const std::string& path) {
    const boost::filesystem::file_type type = boost::filesystem::status(path).type();
    return type == boost::filesystem::file_not_found || type == boost::filesystem::status_error;
}

// base / a [/ b [/ c]]
std::string join(const std::string& base, const char* a, const char* b = nullptr, const char* c = nullptr) {
    boost::filesystem::path path(base);
    for (const char* name : {a, b, c})
        if (name != nullptr)
            path /= name;
    return path.string();
}

} // namespace

std::string qvJoinPath(const std::string& base, const std::string& name) {
    boost::filesystem::path path(base);
    path /= name;
    return path.string();
}

KronelLocations::KronelLocations(bool skipExistenceChecks) : newLayout_(true) {
    kronelDir_ = join(multiarchLibDir(), "qv-kronel");
    if (!skipExistenceChecks && missing(kronelDir_)) {
        newLayout_ = false;
        kronelDir_ = join(sharedDir(), "Kronel");
    }

    if (newLayout_) {
        configBinary_ = join(kronelDir_, "configgen");
        timeReferenceDir_ = join(kronelDir_, "timereferences");
        timeKeeperDir_ = join(kronelDir_, "timekeepers");
        servoDir_ = join(kronelDir_, "servos");
        runtimeDir_ = join(runStateDir(), "qv-kronel");
    } else {
        configBinary_ = join(kronelDir_, "Config", "configGen");
        timeReferenceDir_ = join(kronelDir_, "TimeReferences");
        timeKeeperDir_ = join(kronelDir_, "TimeKeepers");
        servoDir_ = join(kronelDir_, "Servos");
        runtimeDir_ = join(runStateDir(), "quovant", "Kronel");
    }
    runtimeKrmJson_ = join(runtimeDir_, "runtime_krm.json");

    sysConfigDir_ = newLayout_ ? sysConfDir() : join(sysConfDir(), "quovant", "share", "Kronel");
    persistDir_ = newLayout_ ? join(sharedStateDir(), "qv-kronel") : kronelDir_;
    persistentKrmJson_ = join(persistDir_, "krm.json");

    daemonPidFile_ = join(runStateDir(), "qvkrmd.pid");
    daemonBinary_ = join(binDir(), "qvkrmd");
    if (!skipExistenceChecks && missing(daemonBinary_))
        daemonBinary_ = join(sharedDir(), "Kronel", "qvkrmd");
    qvkrmdLogFile_ = join(localStateDir(), "log", "qvkrmd.log");
}
