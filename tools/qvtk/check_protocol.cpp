/*
 * Carries records over a pipe and takes them apart again at the other end. The writer notes the
 * identity of its descriptor when built and compares it before each record. The reader collects
 * chunks of whatever size arrive; after each feed(), next() is to be called until it returns
 * false. The first malformed header stops the reader for good.
 */
#include "check_protocol.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvtk {

RecordWriter::RecordWriter(int fd) : fd_(fd) {
    struct stat status;
    if (fstat(fd, &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    } else {
        lost_ = true;
    }
}

bool RecordWriter::intact() const {
    struct stat status;
    return !lost_ && fstat(fd_, &status) == 0 && S_ISFIFO(status.st_mode) && status.st_dev == device_ &&
           status.st_ino == inode_;
}

bool RecordWriter::send(char kind, size_t index, long value, const std::string& text) {
    if (!intact()) {
        lost_ = true;
        return false;
    }
    char header[96];
    const size_t room = PIPE_BUF - sizeof header;
    // Header and body together must fit in PIPE_BUF. Where that is 4096, room is 4000, so a text
    // of 4001 bytes goes out as its first 3997 and three dots.
    const std::string body = text.size() <= room ? text : text.substr(0, room - 3) + "...";
    const int length = snprintf(header, sizeof header, "%ld %c %zu %ld %zu\n", long(getpid()), kind, index,
                                value, body.size());
    const std::string record = std::string(header, size_t(length)) + body;
    for (size_t done = 0; done < record.size();) {
        const ssize_t n = write(fd_, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            lost_ = true;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

void RecordReader::feed(const char* data, size_t size) {
    if (garbled_) {
        return;
    }
    buffer_.erase(0, at_);
    at_ = 0;
    buffer_.append(data, size);
}

bool RecordReader::next(Record* record) {
    if (garbled_) {
        return false;
    }
    const size_t newline = buffer_.find('\n', at_);
    if (newline == std::string::npos) {
        // A header is short: a long line without its end is no record.
        garbled_ = buffer_.size() - at_ > 96;
        return false;
    }
    const std::string header = buffer_.substr(at_, newline - at_);
    char kind = 0;
    size_t length = 0;
    int consumed = 0;
    // %n is not counted among the five conversions; comparing it with the header's size rejects
    // trailing characters after the length.
    if (sscanf(header.c_str(), "%ld %c %zu %ld %zu%n", &record->pid, &kind, &record->index, &record->value,
               &length, &consumed) != 5 ||
        size_t(consumed) != header.size() || length > PIPE_BUF) {
        garbled_ = true;
        return false;
    }
    // The text has not fully arrived: at_ stays on the header, which the next call parses again.
    // The pid, index and value of record are already overwritten by then, so its fields mean
    // nothing after false.
    if (buffer_.size() - newline - 1 < length) {
        return false;
    }
    record->kind = kind;
    record->text = buffer_.substr(newline + 1, length);
    at_ = newline + 1 + length;
    return true;
}

} // namespace qvtk
