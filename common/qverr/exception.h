// Exceptions that carry a whole status record, and the scoped record that throws one.
#ifndef QVERR_EXCEPTION_H
#define QVERR_EXCEPTION_H

#include <exception>

#include "qverr/status.h"

namespace qverr {

// Owns one status record; what() is its document text, "" without a buffer.
class ExceptionBase {
public:
    ExceptionBase();
    // Hands the other record's document to the copy, as qverr::Exception does; a member-wise copy
    // would leave two owners of one buffer.
    ExceptionBase(const ExceptionBase& other);
    ExceptionBase& operator=(const ExceptionBase&) = delete;
    virtual ~ExceptionBase();
    virtual const char* what() const noexcept;

    const qverr_StatusRecord& status() const { return record_; }

protected:
    // Copying an exception hands its document to the copy, so the source's record must change.
    mutable qverr_StatusRecord record_;
};

class Exception : public virtual ExceptionBase, public virtual std::exception {
public:
    // Takes the source's code and document (moved with the same reallocation function, else copied).
    explicit Exception(qverr_StatusRecord* source);
    Exception(const Exception& other);
    Exception& operator=(const Exception&) = delete;
    ~Exception() override;
    const char* what() const noexcept override;
};

// A status record that, at the end of its scope, throws qverr::Exception when it holds an error and
// no other exception is propagating; otherwise it is released.
struct ThrowingStatus : qverr_StatusRecord {
    ThrowingStatus();
    ~ThrowingStatus() noexcept(false);
    ThrowingStatus(const ThrowingStatus&) = delete;
    ThrowingStatus& operator=(const ThrowingStatus&) = delete;
};

} // namespace qverr

#endif
