// The report channel from the check process to qvtk: a pipe carrying records
// "<pid> <kind> <index> <value> <length>\n" followed by length bytes of text. Each record goes in one
// write of at most PIPE_BUF bytes, so that records of several writers never interleave, and names
// its writer: qvtk takes only the records of its check process, whatever else reaches the pipe.
#ifndef QVTK_CHECK_PROTOCOL_H
#define QVTK_CHECK_PROTOCOL_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace qvtk {

enum RecordKind : char {
    recordBegin = 'B',    // the check with this index begins
    recordResult = 'R',   // its result: value 1 when it passed, text the detail
    recordCall = 'C',     // a keeper call begins: value its allowance in milliseconds, text its name
    recordSpan = 'S',     // a run of calls begins: value its allowance in milliseconds, text what it is
    recordReturned = 'K', // the call or run begun last has returned
    recordReadOnly = 'O', // value 1: the keeper exports no hook setter
    recordNotRun = 'N',   // text: why the checks left did not run
    recordLeftover = 'L', // value the pid, text the name of a process left over at the end and killed
    recordCopy = 'X',     // a copy of the check process came back from the call named in the text
    recordEnd = 'E',      // the run ended
};

struct Record {
    long pid = 0;
    char kind = 0;
    size_t index = 0;
    long value = 0;
    std::string text;
};

class RecordWriter {
public:
    // Remembers which pipe fd is, so that a descriptor the keeper closed and reused is never taken
    // for the channel.
    explicit RecordWriter(int fd);

    // False once the channel is gone; texts too long for one atomic write are cut.
    bool send(char kind, size_t index, long value, const std::string& text);

    // Whether fd still is the pipe it was.
    bool intact() const;
    int fd() const { return fd_; }

private:
    int fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool lost_ = false;
};

class RecordReader {
public:
    void feed(const char* data, size_t size);

    // Takes the next whole record; false when none is complete, or the stream holds something that
    // is no record (garbled() then), after which nothing more is taken.
    bool next(Record* record);
    bool garbled() const { return garbled_; }

private:
    std::string buffer_;
    size_t at_ = 0;
    bool garbled_ = false;
};

} // namespace qvtk

#endif
