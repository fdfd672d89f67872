// What a process holds that a keeper may leave behind: open descriptors and descendant processes,
// counted from /proc, and the means to end those descendants. A count that cannot be made says why,
// so that a failed count is never taken for a small one.
#ifndef QVTK_CENSUS_H
#define QVTK_CENSUS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtk {

struct Count {
    int value = -1;
    std::string failure; // why the count could not be made; empty when it holds

    bool ok() const { return failure.empty(); }
};

// Open descriptors of this process, the census's own not counted.
Count countDescriptors();

// Descendants of this process, running or not yet reaped (a child subreaper counts the orphans
// of its descendants too, since they become its children).
Count countDescendants();

struct Process {
    pid_t pid;
    std::string name; // the command name from /proc, at most 15 bytes
};

struct Leftovers {
    std::vector<Process> processes; // every descendant found, in the order found
    std::string failure;            // why some may remain; empty when none is left
};

// Kills every descendant of this process with SIGKILL and reaps those that are, or become, its
// children, round by round until none is left. Each one is signalled only after its start time
// was read again, through a pidfd where the kernel has them, so that a pid used anew by an
// unrelated process is never signalled.
Leftovers killDescendants();

// Descriptors held on /dev/null and given back just before a census, so that the census finds
// free descriptors even when the keeper has used up all the others.
class DescriptorReserve {
public:
    DescriptorReserve() { take(); }
    ~DescriptorReserve() { release(); }
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    void take();
    void release();

private:
    int fds_[4] = {-1, -1, -1, -1};
    dev_t device_ = 0; // of /dev/null: a descriptor that the keeper closed and reused is not ours
    ino_t inode_ = 0;
};

} // namespace qvtk

#endif
