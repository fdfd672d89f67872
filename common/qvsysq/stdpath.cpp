#include "qvsysq/stdpath.h"

#include <string.h>

#include "qverr/exception.h"
#include "qvhtl/containers.h"
#include "qvsysq/stdpath_build.h"

namespace {

std::string queryDir(const char* name) {
    std::string path;
    {
        // Throws at the end of this scope when the table or the lookup failed.
        qverr::ThrowingStatus status;
        const StdPathTable& table = qvsysq::stdPathTable(&status);
        // Read in place: the query copies the path once, into its result.
        const StdPathText* value = table.valueOf(name, strlen(name), &status);
        // The text up to its first NUL, which is at the latest after length bytes.
        if (value != nullptr) {
            path = value->data;
        }
    }
    return path;
}

} // namespace

std::string qvsysq::get_bindir() {
    return queryDir("bindir");
}
std::string qvsysq::get_multiarchlibdir() {
    return queryDir("multiarchlibdir");
}
std::string qvsysq::get_runstatedir() {
    return queryDir("runstatedir");
}
std::string qvsysq::get_sharedstatedir() {
    return queryDir("sharedstatedir");
}
std::string qvsysq::get_localstatedir() {
    return queryDir("localstatedir");
}
std::string qvsysq::get_sysconfdir() {
    return queryDir("sysconfdir");
}
