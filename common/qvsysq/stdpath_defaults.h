// The standard directories with this processor's defaults, in table order: the one list of their
// names. Internal to qvsysq: the defaults and the relocation step walk it; the build reads the names
// for the tests and the checks of the manual and of qvrelocations.h
// (cmake/standard_directories.cmake), so it keeps one {"name", value} entry a line.
#ifndef QVSYSQ_STDPATH_DEFAULTS_H
#define QVSYSQ_STDPATH_DEFAULTS_H

#include <stddef.h>

#include "qverr/platform.h"

namespace qvsysq {

struct StdPathDefault {
    const char* name;
    const char* value;
};

inline constexpr StdPathDefault stdPathDefaults[] = {
    {"prefixdir", "/usr"},
    {"execprefixdir", "/usr"},
    {"bindir", "/usr/bin"},
    {"sbindir", "/usr/sbin"},
    {"libdir", "/usr/lib"},
    {"lib32dir", "/usr/lib"},
    {"lib64dir", "/usr/lib64"},
    {"nativelibdir", QV_NATIVE_LIBDIR},
    {"multiarchlibdir", QV_MULTIARCH_LIBDIR},
    {"libexecdir", "/usr/libexec"},
    {"sharedstatedir", "/var/lib"},
    {"datarootdir", "/usr/share"},
    {"datadir", "/usr/share"},
    {"sysconfdir", "/etc"},
    {"localstatedir", "/var"},
    {"runstatedir", "/var/run"},
    {"includedir", "/usr/include"},
    {"docdir", "/usr/share/doc"},
    {"initddir", "/etc/init.d"},
};

inline constexpr size_t stdPathDefaultCount = sizeof(stdPathDefaults) / sizeof(stdPathDefaults[0]);

} // namespace qvsysq

#endif
