/* What a keeper call may leave behind in the process: open descriptors and child processes, read
 * from /proc and the descriptor table. A call that left one shows up as a change between two
 * counts taken around it. */
#ifndef QVKEEPERHOST_CENSUS_H
#define QVKEEPERHOST_CENSUS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The number of open descriptors of this process (the one that lists them counted too, every
 * time), or -1 when /proc/self/fd cannot be read. */
int qvkh_openDescriptorCount(void);

/* The lowest descriptor number not in use, or -1 when none is free. */
int qvkh_lowestFreeDescriptor(void);

/* The process ids of the calling thread's children, running or unreaped, as the kernel lists them
 * (space-separated), copied into buffer with a NUL, cut to size bytes. Returns the length of the
 * whole list, or -1 when it cannot be read. */
int qvkh_childProcesses(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
