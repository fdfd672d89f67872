// Descriptor counting for the tests that prove an operation leaves no descriptor open.
#ifndef QVTEST_OPEN_DESCRIPTORS_H
#define QVTEST_OPEN_DESCRIPTORS_H

#include <filesystem>

namespace qvtest {

// Number of open descriptors of this process (the one that lists them counted too, every time).
inline int openDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

} // namespace qvtest

#endif
