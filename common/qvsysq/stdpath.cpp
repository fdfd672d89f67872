#include "qvsysq/stdpath.h"

#include "qverr/exception.h"
#include "qvhtl/containers.h"
#include "qvsysq/stdpath_build.h"

namespace {

std::string queryDir(const char* name) {
    qvhtl::TextBuffer value;
    {
        // Throws at the end of this scope when the table or the lookup failed.
        qverr::ThrowingStatus status;
        qvhtl::TextBuffer nameText(name, &status);
        const StdPathTable& table = qvsysq::stdPathTable(&status);
        if (status.code >= 0) {
            table.lookup(nameText, value, &status);
        }
    }
    return value.data != nullptr ? std::string(value.data) : std::string();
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
