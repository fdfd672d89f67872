/*
 * Counts this process's open descriptors and its descendants from /proc, and kills and reaps those
 * descendants. Each descendant census reads the stat file of every process it finds, groups the
 * entries by parent pid and walks down from this process. A pid together with its start time
 * identifies a process, which is checked again before a signal is sent. Killing repeats the census
 * round by round, since the process tree changes while it is being read. The descriptor reserve
 * keeps a few slots occupied that its owner can free before a census needs them.
 */
#include "census.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <utility>

namespace qvtk {

namespace {

struct Entry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = 0;
    unsigned long long start = 0; // start time in clock ticks since boot: with the pid, one process
    std::string name;
};

std::string failed(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + strerror(error);
}

// 0, or the errno of a failed read (ENOENT or ESRCH: the process is gone).
int readStat(pid_t pid, Entry* entry) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    char line[1024];
    ssize_t n;
    while ((n = read(fd, line, sizeof line - 1)) < 0 && errno == EINTR) {
    }
    // The errno is saved before close, which may overwrite it.
    const int error = n < 0 ? errno : 0;
    close(fd);
    // An empty read is reported as ESRCH, so callers treat it like a process that has gone.
    if (n <= 0) {
        return n < 0 ? error : ESRCH;
    }
    line[n] = '\0';
    // "pid (comm) state ppid ... starttime ...": comm may hold spaces and parentheses, so the
    // fields are counted from the last ')'; starttime is the 20th after it.
    const char* open = strchr(line, '(');
    const char* close = strrchr(line, ')');
    if (!open || !close || close < open) {
        return ESRCH;
    }
    entry->pid = pid;
    entry->name.assign(open + 1, size_t(close - open - 1));
    const char* at = close + 1;
    char* end = nullptr;
    for (int field = 1; field <= 20; ++field) {
        while (*at == ' ') {
            ++at;
        }
        if (field == 1) {
            entry->state = *at++;
            continue;
        }
        // Fields that are not kept must still be parsed to keep the count right. Some, such as the
        // terminal's process group, can be -1; strtoull accepts the minus sign.
        const unsigned long long value = strtoull(at, &end, 10);
        if (end == at) {
            return ESRCH;
        }
        at = end;
        if (field == 2) {
            entry->parent = pid_t(value);
        } else if (field == 20) {
            entry->start = value;
        }
    }
    return 0;
}

bool listDescendants(std::vector<Entry>* descendants, std::string* failure) {
    DIR* dir = opendir("/proc");
    if (!dir) {
        *failure = failed("opendir", "/proc", errno);
        return false;
    }
    std::multimap<pid_t, Entry> byParent;
    while (const dirent* item = readdir(dir)) {
        // Process directories are named by their pid, which has no leading zero; other names in
        // /proc are skipped.
        if (item->d_name[0] < '1' || item->d_name[0] > '9') {
            continue;
        }
        Entry entry;
        const int error = readStat(pid_t(atol(item->d_name)), &entry);
        if (error == 0) {
            // A process that ended between readdir and the read is simply left out. Another error,
            // such as running out of descriptors, fails the whole census, because skipping the
            // entry would give too low a count.
            byParent.emplace(entry.parent, entry);
        } else if (error != ENOENT && error != ESRCH) {
            *failure = failed("open", std::string("/proc/") + item->d_name + "/stat", error);
            closedir(dir);
            return false;
        }
    }
    closedir(dir);
    descendants->clear();
    // Pids whose children are still to be looked up. With own pid 100, 200 a child of 100 and 300
    // a child of 200, the walk takes 100 and adds 200, then takes 200 and adds 300. This process
    // itself is not added.
    std::vector<pid_t> parents{getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        const auto range = byParent.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            descendants->push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return true;
}

// False as well when the stat file can no longer be read, so a vanished process gets no signal.
bool sameProcess(const Entry& entry) {
    Entry now;
    return readStat(entry.pid, &now) == 0 && now.start == entry.start;
}

void kill9(const Entry& entry) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    // A pidfd holds on to one process: once its start time is confirmed, the signal reaches that
    // process or none.
    const int fd = int(syscall(SYS_pidfd_open, entry.pid, 0));
    // The descriptor is opened before the start time is compared; in the other order the pid could
    // change hands in between. If none can be opened, the plain kill below is used.
    if (fd >= 0) {
        if (sameProcess(entry)) {
            syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        }
        close(fd);
        return;
    }
#endif
    if (sameProcess(entry)) {
        kill(entry.pid, SIGKILL);
    }
}

void reapChildren() {
    // Stops at 0, when the remaining children are still running, and at -1, when there are none.
    // __WALL also takes in children made by clone that do not send SIGCHLD on exit.
    while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
    }
}

} // namespace

Count countDescriptors() {
    Count count;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        count.failure = failed("opendir", "/proc/self/fd", errno);
        return count;
    }
    int entries = 0;
    while (const dirent* item = readdir(dir)) {
        // Skips the "." and ".." entries.
        entries += item->d_name[0] != '.';
    }
    closedir(dir);
    count.value = entries - 1; // the directory's own descriptor
    return count;
}

Count countDescendants() {
    Count count;
    std::vector<Entry> descendants;
    // On failure the value stays -1 and the reason is already in count.failure.
    if (listDescendants(&descendants, &count.failure)) {
        count.value = int(descendants.size());
    }
    return count;
}

Leftovers killDescendants() {
    Leftovers leftovers;
    std::set<std::pair<pid_t, unsigned long long>> seen;
    // Killing a process makes its children ours, and a process may fork until the signal lands,
    // so this goes round until a round finds none (or gives up after about four seconds).
    for (int round = 0; round < 200; ++round) {
        std::vector<Entry> descendants;
        if (!listDescendants(&descendants, &leftovers.failure)) {
            return leftovers;
        }
        if (descendants.empty()) {
            return leftovers;
        }
        for (const Entry& entry : descendants) {
            // A process can turn up in several rounds but is reported once. The start time in the
            // key lets a new process with a reused pid be listed too.
            if (seen.emplace(entry.pid, entry.start).second) {
                leftovers.processes.push_back({entry.pid, entry.name});
            }
            // Zombies and dead processes cannot act on a signal; they only need reaping.
            if (entry.state != 'Z' && entry.state != 'X') {
                kill9(entry);
            }
        }
        // Short pauses first, for the usual quick end: 20 rounds of 1 ms, then 180 of 20 ms, 3.62
        // s of pauses in all.
        const struct timespec pause = {0, round < 20 ? 1000000L : 20000000L};
        nanosleep(&pause, nullptr);
        reapChildren();
    }
    leftovers.failure = "some processes were still there after 200 rounds of SIGKILL";
    return leftovers;
}

void DescriptorReserve::take() {
    for (int& fd : fds_) {
        struct stat status;
        // Only empty slots are filled, so calling this again keeps descriptors already held. A
        // failed open leaves -1, which release passes over.
        if (fd < 0 && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fstat(fd, &status) == 0) {
            device_ = status.st_dev;
            inode_ = status.st_ino;
        }
    }
}

void DescriptorReserve::release() {
    for (int& fd : fds_) {
        struct stat status;
        // The number alone does not prove ownership: if it now refers to another file, closing it
        // would take that file from its user.
        if (fd >= 0 && fstat(fd, &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
            close(fd);
        }
        // Cleared even when the descriptor was not closed, so that a later take can fill the slot
        // again.
        fd = -1;
    }
}

} // namespace qvtk
