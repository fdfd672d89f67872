// The maker's shared directory, configured by /etc/quovant/share/share.dir.
#ifndef QVSYSQ_SHARED_DIR_H
#define QVSYSQ_SHARED_DIR_H

#include <string>

#include "qverr/status.h"

namespace qvsysq {

// The shared directory: the trimmed text of share.dir, or "/usr/local/quovant/share" when the file
// cannot be read. Never fails.
std::string getQVSharedDir();

} // namespace qvsysq

// Worker of qvsysq::getQVSharedDir: replaces dir by the trimmed text of share.dir up to its first
// NUL byte, or by the default when the file cannot be read. Never raises record; does nothing
// when record already holds an error.
void readShareDirFile(std::string& dir, qverr_StatusRecord* record);

// Strips white space, "/" and NUL from the end, and white space from the start; a leading "/" and
// everything between the kept ends stay.
void trimSharedDir(std::string& dir);

#endif
