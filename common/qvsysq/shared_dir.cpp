#include "qvsysq/shared_dir.h"

#include <string.h>

#include "qverr/exception.h"
#include "qvhtl/containers.h"
#include "qvsysq/quiet_status.h"
#include "qvsysq/stdpath_util.h"

namespace {

const char shareDirFile[] = "/etc/quovant/share/share.dir";
const char defaultSharedDir[] = "/usr/local/quovant/share";

// isspace() of the C locale, whatever locale the host process has set.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::string qvsysq::getQVSharedDir() {
    std::string dir;
    {
        qverr::ThrowingStatus status;
        readShareDirFile(dir, &status);
    }
    return dir;
}

void readShareDirFile(std::string& dir, qverr_StatusRecord* record) {
    if (record->code < 0) {
        return;
    }
    qvhtl::ByteVector bytes;
    // Any failure selects the default; only the code is looked at.
    qvsysq::QuietStatus own;
    qvsysq::readWholeFile(shareDirFile, bytes, &own);
    if (own.code < 0) {
        dir = defaultSharedDir;
        return;
    }
    // A path ends at its first NUL: anything after it could never name a directory, and keeping it
    // would make the printed path differ from the one that the file system is asked about.
    const char* text = reinterpret_cast<const char*>(bytes.data);
    dir.assign(text, strnlen(text, bytes.size));
    trimSharedDir(dir);
}

void trimSharedDir(std::string& dir) {
    size_t end = dir.size();
    while (end > 0 && (isSpace(dir[end - 1]) || dir[end - 1] == '/' || dir[end - 1] == '\0')) {
        --end;
    }
    size_t begin = 0;
    while (begin < end && isSpace(dir[begin])) {
        ++begin;
    }
    dir = dir.substr(begin, end - begin);
}
