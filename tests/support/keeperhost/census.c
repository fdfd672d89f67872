/*
 * Reads the process's descriptors and the calling thread's children from the kernel's own
 * listings, keeping no state between calls, so that two results can be compared.
 */
#define _GNU_SOURCE
#include "census.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int qvkh_openDescriptorCount(void) {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == NULL) {
        return -1;
    }
    int count = 0;
    const struct dirent* entry;
    while ((entry = readdir(directory)) != NULL) {
        /* Skips the entries . and .., which are not descriptors. */
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(directory);
    return count;
}

int qvkh_lowestFreeDescriptor(void) {
    /* open hands out the lowest free number, and closing it at once leaves the table as it was. */
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    return fd;
}

int qvkh_childProcesses(char* buffer, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)gettid());
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t total = 0;
    char chunk[256];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        /* Copying stops at size - 1 but total goes on: with size 8 and a list of 10 bytes, 7 are
           copied, the NUL goes to index 7 and 10 is returned. */
        if (size > 0 && total < size - 1) {
            const size_t room = size - 1 - total;
            memcpy(buffer + total, chunk, (size_t)got < room ? (size_t)got : room);
        }
        total += (size_t)got;
    }
    close(fd);
    if (got < 0) {
        return -1;
    }
    if (size > 0) {
        buffer[total < size - 1 ? total : size - 1] = '\0';
    }
    return (int)total;
}
