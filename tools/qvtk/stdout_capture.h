// Standard output diverted into a temporary file while a keeper is in the process, so that what
// the keeper prints (at load, in a call, at unload) never mixes with qvtk's own output.
#ifndef QVTK_STDOUT_CAPTURE_H
#define QVTK_STDOUT_CAPTURE_H

#include <stddef.h>
#include <stdio.h>

#include <string>

namespace qvtk {

class StdoutCapture {
public:
    // What was printed: its size, and its first bytes (as many as the capture keeps).
    struct Printed {
        size_t size = 0;
        std::string head;
    };

    // keep: how many of the first bytes restore() hands back; the rest is only counted.
    explicit StdoutCapture(size_t keep);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Puts standard output back and tells what was written meanwhile; nothing after the first call.
    Printed restore();

private:
    size_t keep_;
    FILE* file_ = nullptr;
    int saved_ = -1;
};

} // namespace qvtk

#endif
