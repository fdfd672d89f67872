// What a descriptor gives until its end: a child's words through a pipe, a file under /proc.
#ifndef QVTEST_DESCRIPTOR_TEXT_H
#define QVTEST_DESCRIPTOR_TEXT_H

#include <stddef.h>
#include <unistd.h>

#include <string>

namespace qvtest {

// Everything read from fd until its end, or up to a failed read (a process under /proc may vanish
// mid-read). The descriptor stays open.
inline std::string readToEnd(int fd) {
    std::string bytes;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
}

} // namespace qvtest

#endif
