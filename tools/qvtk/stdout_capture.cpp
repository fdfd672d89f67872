#include "stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

namespace qvtk {

StdoutCapture::StdoutCapture() {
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

std::string StdoutCapture::restore() {
    std::string text;
    if (saved_ < 0) {
        return text;
    }
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    if (file_) {
        rewind(file_);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) {
            text.append(chunk, n);
        }
        fclose(file_);
        file_ = nullptr;
    }
    return text;
}

} // namespace qvtk
