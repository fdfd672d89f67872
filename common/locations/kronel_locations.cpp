#include "locations/kronel_locations.h"

#include <string.h>
#include <syslog.h>

#include <initializer_list>

#include <boost/filesystem/operations.hpp>

#include "qverr/platform.h"
#include "qvsysq/shared_dir.h"
#include "qvsysq/stdpath.h"

namespace {

using DirectoryQuery = std::string (*)();

// One base directory: its query, the warning when the query fails, and the built-in value then.
struct BaseDirectory {
    DirectoryQuery query;
    const char* warning;
    const char* fallback;
};

const BaseDirectory multiarchLibDir{qvsysq::get_multiarchlibdir, "qvsysq::get_multiarchlibdir() failed",
                                    QV_MULTIARCH_LIBDIR};
const BaseDirectory sharedDir{qvsysq::getQVSharedDir, "qvsysq::getQVSharedDir() failed",
                              "/usr/local/quovant/shared"};
const BaseDirectory runStateDir{qvsysq::get_runstatedir, "qvsysq::get_runstatedir() failed", "/var/run"};
const BaseDirectory sysConfDir{qvsysq::get_sysconfdir, "qvsysq::get_sysconfdir() failed", "/etc"};
const BaseDirectory sharedStateDir{qvsysq::get_sharedstatedir, "qvsysq::get_sharedstatedir() failed",
                                   "/var/lib"};
const BaseDirectory binDir{qvsysq::get_bindir, "qvsysq::get_bindir() failed", "/usr/bin"};
const BaseDirectory localStateDir{qvsysq::get_localstatedir, "qvsysq::get_localstatedir() failed", "/var"};

// A failed query costs one warning and yields the built-in value; the model itself never fails
// because of a query.
std::string queryOrFallback(const BaseDirectory& base) {
    try {
        return base.query();
    } catch (...) {
        syslog(LOG_WARNING, "%s", base.warning);
        return base.fallback;
    }
}

// Throws boost::filesystem::filesystem_error for every failure but ENOENT and ENOTDIR, and
// EOVERFLOW: a Boost built with 32-bit time_t (Debian 12's 32-bit ports) gets it from stat for a
// path whose times lie past 2038. The kernel found the path then, so it is not missing.
bool missing(const std::string& path) {
    try {
        const boost::filesystem::file_type type = boost::filesystem::status(path).type();
        return type == boost::filesystem::file_not_found || type == boost::filesystem::status_error;
    } catch (const boost::filesystem::filesystem_error& error) {
        if (error.code() == boost::system::errc::value_too_large) {
            return false;
        }
        throw;
    }
}

// boost::filesystem's append (version 3) in place, without building a path object.
void appendToPath(std::string& path, const char* name, size_t length) {
    if (length != 0 && name[0] != '/' && !path.empty() && path.back() != '/') {
        path += '/';
    }
    path.append(name, length);
}

// path / names[0] / names[1] ..., in place.
void appendNames(std::string& path, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        appendToPath(path, name, strlen(name));
    }
}

// The size of base / names[0] / names[1] ... at most: each name with its "/".
size_t joinedSize(size_t baseSize, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        baseSize += strlen(name) + 1;
    }
    return baseSize;
}

// base / names[0] / names[1] ..., in room made once.
std::string join(const std::string& base, std::initializer_list<const char*> names) {
    std::string path;
    path.reserve(joinedSize(base.size(), names));
    path.append(base);
    appendNames(path, names);
    return path;
}

std::string join(const BaseDirectory& base, std::initializer_list<const char*> names) {
    // The query's result grows once, if at all: making exact room would cost a copy as well.
    std::string path = queryOrFallback(base);
    appendNames(path, names);
    return path;
}

} // namespace

std::string qvJoinPath(const std::string& base, const std::string& name) {
    std::string joined = base;
    appendToPath(joined, name.data(), name.size());
    return joined;
}

KronelLocations::KronelLocations(bool skipExistenceChecks) : newLayout_(true) {
    kronelDir_ = join(multiarchLibDir, {"qv-kronel"});
    if (!skipExistenceChecks && missing(kronelDir_)) {
        newLayout_ = false;
        kronelDir_ = join(sharedDir, {"Kronel"});
    }

    if (newLayout_) {
        configBinary_ = join(kronelDir_, {"configgen"});
        timeReferenceDir_ = join(kronelDir_, {"timereferences"});
        timeKeeperDir_ = join(kronelDir_, {"timekeepers"});
        servoDir_ = join(kronelDir_, {"servos"});
        runtimeDir_ = join(runStateDir, {"qv-kronel"});
    } else {
        configBinary_ = join(kronelDir_, {"Config", "configGen"});
        timeReferenceDir_ = join(kronelDir_, {"TimeReferences"});
        timeKeeperDir_ = join(kronelDir_, {"TimeKeepers"});
        servoDir_ = join(kronelDir_, {"Servos"});
        runtimeDir_ = join(runStateDir, {"quovant", "Kronel"});
    }
    runtimeKrmJson_ = join(runtimeDir_, {"runtime_krm.json"});

    sysConfigDir_ =
        newLayout_ ? queryOrFallback(sysConfDir) : join(sysConfDir, {"quovant", "share", "Kronel"});
    persistDir_ = newLayout_ ? join(sharedStateDir, {"qv-kronel"}) : kronelDir_;
    persistentKrmJson_ = join(persistDir_, {"krm.json"});

    daemonPidFile_ = join(runStateDir, {"qvkrmd.pid"});
    daemonBinary_ = join(binDir, {"qvkrmd"});
    if (!skipExistenceChecks && missing(daemonBinary_)) {
        daemonBinary_ = join(sharedDir, {"Kronel", "qvkrmd"});
    }
    qvkrmdLogFile_ = join(localStateDir, {"log", "qvkrmd.log"});
}
