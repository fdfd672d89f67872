// Named queries of the standard-directory table. Each returns the directory's path or throws
// qverr::Exception with the failure (an unknown entry, or a failed build of the table). While
// another exception propagates, a failing query returns "" instead of throwing.
#ifndef QVSYSQ_STDPATH_H
#define QVSYSQ_STDPATH_H

#include <string>

namespace qvsysq {

std::string get_bindir();
std::string get_multiarchlibdir();
std::string get_runstatedir();
std::string get_sharedstatedir();
std::string get_localstatedir();
std::string get_sysconfdir();

} // namespace qvsysq

#endif
