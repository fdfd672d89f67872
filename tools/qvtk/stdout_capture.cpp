/*
 * Points descriptor 1 at a temporary file and later back through a saved duplicate. The
 * duplicate's number is also the state: once it is negative, restore() answers an empty result, so
 * the destructor can follow an explicit call.
 */
#include "stdout_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvtk {

StdoutCapture::StdoutCapture(size_t keep) : keep_(keep) {
    // Text buffered so far belongs to the real output, so it leaves before the descriptor changes.
    fflush(stdout);
    file_ = tmpfile();
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (file_ && saved_ >= 0) {
        dup2(fileno(file_), STDOUT_FILENO);
    }
}

StdoutCapture::~StdoutCapture() {
    restore();
}

StdoutCapture::Printed StdoutCapture::restore() {
    Printed printed;
    if (saved_ < 0) {
        return printed;
    }
    // Still diverted here: buffered text must reach the file before its size is taken.
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    if (file_) {
        struct stat status;
        if (fstat(fileno(file_), &status) == 0) {
            printed.size = size_t(status.st_size);
        }
        // A keeper may print without end: only the head is read back.
        printed.head.resize(keep_ < printed.size ? keep_ : printed.size);
        const ssize_t n =
            printed.head.empty() ? 0 : pread(fileno(file_), &printed.head[0], printed.head.size(), 0);
        printed.head.resize(n > 0 ? size_t(n) : 0);
        fclose(file_);
        file_ = nullptr;
    }
    return printed;
}

} // namespace qvtk
