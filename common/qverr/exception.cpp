// Exceptions that carry a status record, and the scoped record that throws one.
#include "qverr/exception.h"

namespace qverr {

namespace {

const char* documentOf(const qverr_StatusRecord& record) {
    return record.jsonBuffer ? record.jsonBuffer : "";
}

// Releases a record however its scope is left, the throw out of a destructor included.
struct ReleaseAtExit {
    qverr_StatusRecord* record;
    ~ReleaseAtExit() { qverr_release(record); }
};

} // namespace

ExceptionBase::ExceptionBase() {
    qverr_initStatus(&record_);
}

ExceptionBase::ExceptionBase(const ExceptionBase& other) {
    qverr_initStatus(&record_);
    qverr_merge(&record_, &other.record_, nullptr);
}

ExceptionBase::~ExceptionBase() {
    qverr_release(&record_);
}

const char* ExceptionBase::what() const noexcept {
    return documentOf(record_);
}

Exception::Exception(qverr_StatusRecord* source) {
    qverr_merge(&record_, source, nullptr);
}

Exception::Exception(const Exception& other) : ExceptionBase(), std::exception() {
    qverr_merge(&record_, &other.record_, nullptr);
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept {
    return documentOf(record_);
}

ThrowingStatus::ThrowingStatus() {
    qverr_initStatus(this);
}

ThrowingStatus::~ThrowingStatus() noexcept(false) {
    ReleaseAtExit release{this};
    // A second exception during unwinding would terminate the process; that error is dropped.
    if (code < 0 && std::uncaught_exceptions() == 0) {
        Exception carrier(this);
        throw Exception(carrier);
    }
}

} // namespace qverr
