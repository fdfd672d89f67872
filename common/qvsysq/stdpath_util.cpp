/*
 * Loads a file whole into a byte vector and turns each kind of failure into a status code with
 * JSON error data. readWholeFile relies on openSizedFile, which opens the stream, seeks to its end
 * for the size and rewinds it. The failure kind that comes back selects the code to raise, while
 * errno carries the cause, so cleanup between the failing call and the report has to preserve
 * errno. The report helpers thread a write position through the append calls, each taking the
 * position the previous one returned.
 */
#include "qvsysq/stdpath_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qverr/error_data.h"

namespace {

// "internal_error":{"api":"errno","code":...,"string":...} for the errno value err.
char* appendErrno(char* at, int err, const qverr_Grower* grower) {
    if (at == nullptr) {
        // The document could not be begun (a record that keeps codes only): no message to look up.
        return nullptr;
    }
    char message[256] = "";
    // The GNU form of strerror_r returns the text and may leave message unused, so only the
    // returned pointer counts.
    const char* text = strerror_r(err, message, sizeof message);
    at = qverr_openObject(at, "internal_error", grower);
    at = qverr_appendString(at, "api", "errno", grower);
    at = qverr_appendInt(at, "code", err, grower);
    if (text != nullptr) {
        at = qverr_appendString(at, "string", text, grower);
    }
    return qverr_closeObject(at);
}

void reportOpenFailure(qverr_StatusRecord* record, int line, int err, const char* path) {
    const qverr_Grower grower{qverr_growErrorData, record};
    char* at = qverr_beginStandardError(&grower, __FILE__, line);
    at = appendErrno(at, err, &grower);
    at = qverr_openObject(at, "qvsysq_debug", &grower);
    at = qverr_appendString(at, "desc", "error opening file", &grower);
    at = qverr_appendString(at, "filename", path, &grower);
    qverr_closeObject(at);
}

void reportShortRead(qverr_StatusRecord* record, int line, int err, size_t fileSize, size_t got,
                     const char* path) {
    const qverr_Grower grower{qverr_growErrorData, record};
    char* at = qverr_beginStandardError(&grower, __FILE__, line);
    at = appendErrno(at, err, &grower);
    at = qverr_openObject(at, "qvsysq_debug", &grower);
    at = qverr_appendString(at, "desc", "didn't read full content of file", &grower);
    at = qverr_appendSize(at, "fileSize", fileSize, &grower);
    at = qverr_appendSize(at, "fread_return", got, &grower);
    at = qverr_appendString(at, "filename", path, &grower);
    qverr_closeObject(at);
}

FILE* openWithoutWaiting(const char* path, const char* mode) {
    // O_CLOEXEC keeps the descriptor from leaking into a program started by exec while the file is
    // open.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        // No stream has taken over fd, so it is closed here; close may change errno, which must
        // still tell why fdopen failed.
        const int err = errno;
        close(fd);
        errno = err;
    }
    return file;
}

// The position of the file's end, or -1 with errno set.
long endOf(FILE* file) {
    struct stat info;
    // Opening a directory read-only succeeds, so it has to be refused here. A failed fstat is not
    // fatal: the seek below decides.
    if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (fseek(file, 0, SEEK_END) != 0) {
        return -1;
    }
    return ftell(file);
}

} // namespace

qvsysq::SizedFile qvsysq::openSizedFile(const char* path, const char* mode) {
    FILE* file = openWithoutWaiting(path, mode);
    if (file == nullptr) {
        return {nullptr, 0, FileFailure::open};
    }
    const long end = endOf(file);
    if (end < 0 || fseek(file, 0, SEEK_SET) != 0) {
        const int err = errno;
        fclose(file);
        errno = err;
        return {nullptr, 0, FileFailure::size};
    }
    return {file, static_cast<size_t>(end), FileFailure::none};
}

void qvsysq::readWholeFile(const char* path, qvhtl::ByteVector& bytes, qverr_StatusRecord* record) {
    if (record->code < 0) {
        return;
    }
    const SizedFile opened = openSizedFile(path, "rb");
    if (opened.failure == FileFailure::open) {
        // Taken before qverr_raise, since later calls may overwrite errno.
        const int err = errno;
        if (qverr_raise(record, qvapalerr_resourceNotFound)) {
            reportOpenFailure(record, __LINE__, err, path);
        }
        return;
    }
    if (opened.failure == FileFailure::size) {
        const int err = errno;
        if (qverr_raise(record, qvapalerr_osFault)) {
            // Nothing was read yet, so both byte counts are 0.
            reportShortRead(record, __LINE__, err, 0, 0, path);
        }
        return;
    }

    FILE* file = opened.stream;
    const size_t size = opened.size;
    qvhtl::RepeatedByte zero{0};
    // The extra byte holds the NUL: a 10-byte file needs 11.
    bytes.resize(size + 1, zero, record);
    if (record->code < 0) {
        fclose(file);
        return;
    }
    // A file that shrank since it was measured ends early without setting errno; clearing it makes
    // the report show 0, not a stale error.
    errno = 0;
    const size_t got = fread(bytes.data, 1, size, file);
    if (got < size) {
        const int err = errno;
        if (qverr_raise(record, qvapalerr_osFault)) {
            reportShortRead(record, __LINE__, err, size, got, path);
        }
    }
    // Also reached after a short read, so the stream is closed on that path too.
    bytes.data[size] = 0;
    fclose(file);
}
