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

// Which step of openSizedFile failed.
enum class FileFailure { none, open, size };

// A file opened for reading, at its start, with its size.
struct SizedFile {
    FILE* stream;        // null when a step failed; errno then says why
    size_t size;         // bytes in the file
    FileFailure failure; // the step that failed, or none
};

// Opens the file at path for reading (fopen mode "r" or "rb") without waiting: a FIFO opened
// without O_NONBLOCK blocks until some writer appears, which would stall whoever reads a
// configuration file (a daemon loading a plug-in). Then takes its size from the end position and
// returns to the start. A file without a size to read by is refused as FileFailure::size: a stream
// that cannot seek (a FIFO), or a directory (EISDIR), whose end is whatever its file system makes
// of it (0, an error, or 2^63 - 1). The caller closes the stream.
SizedFile openSizedFile(const char* path, const char* mode);

} // namespace qvsysq

#endif
