// Whole-file reading for the standard-directory module.
#ifndef QVSYSQ_STDPATH_UTIL_H
#define QVSYSQ_STDPATH_UTIL_H

#include <stdio.h>

#include "qverr/status.h"
#include "qvhtl/containers.h"

namespace qvsysq {

// Reads the file at path into bytes: afterwards bytes.size is the file size + 1 and the content is
// followed by one NUL. An open failure raises -52006 with error data. A short read raises -52008
// with error data and still leaves size + 1 bytes, NUL-terminated. A file whose size cannot be
// determined (a directory, a pipe) raises -52008 with fileSize 0 and fread_return 0 and leaves
// bytes unchanged. Nothing happens when record holds an error.
void readWholeFile(const char* path, qvhtl::ByteVector& bytes, qverr_StatusRecord* record);

// fopen(path, mode) for reading that does not wait: a FIFO opened without O_NONBLOCK blocks until
// some writer appears, which would stall whoever reads a configuration file (a daemon loading a
// plug-in). Null with errno set on failure.
FILE* openWithoutWaiting(const char* path, const char* mode);

} // namespace qvsysq

#endif
