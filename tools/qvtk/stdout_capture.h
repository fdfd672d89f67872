// Standard output diverted into a temporary file while a keeper is in the process, so that what
// the keeper prints (at load, in a call, at unload) never mixes with qvtk's own output.
#ifndef QVTK_STDOUT_CAPTURE_H
#define QVTK_STDOUT_CAPTURE_H

#include <stdio.h>

#include <string>

namespace qvtk {

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Puts standard output back and returns what was written meanwhile; "" after the first call.
    std::string restore();

    // The descriptor that standard output had before, -1 once restored: where qvtk's own output
    // goes while the capture lasts.
    int original() const { return saved_; }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
};

} // namespace qvtk

#endif
