// The one way a qvtk command ends early: an exit status, a message and, for a keeper call that
// failed, a copy of the status record the keeper raised.
#ifndef QVTK_FAILURE_H
#define QVTK_FAILURE_H

#include <stdint.h>

#include <stdexcept>
#include <string>

#include "qverr/status.h"

namespace qvtk {

// Documented exit statuses.
enum ExitStatus {
    exitSuccess = 0,
    exitCallFailed = 1,     // a keeper call reported an error
    exitUsage = 2,          // the command line was wrong
    exitKeeper = 3,         // the keeper could not be loaded or breaks the plug-in contract
    exitOutOfTolerance = 4, // verify measured a figure outside its tolerance
    exitOutputFailed = 5,   // qvtk's own output could not be written
    exitRestoreFailed = 6,  // a clock a keeper wrote could not be put back as it was found
    exitClockBusy = 7,      // a clock could not be taken: another qvtk holds it, or its state is unknown
};

class Failure : public std::runtime_error {
public:
    Failure(ExitStatus status, const std::string& message) : std::runtime_error(message), status_(status) {}

    // A failed status record: its code and a copy of its error data ("" when it has none).
    Failure(ExitStatus status, const std::string& message, const qverr_StatusRecord& record)
        : std::runtime_error(message), status_(status), hasCode_(true), code_(record.code),
          errorData_(record.jsonBuffer ? record.jsonBuffer : "") {}

    // A failed status record whose point the message makes itself (a failed load, with the loader's
    // reason): the text forms show the message alone, --json the record too.
    struct RecordInMessage {};
    Failure(ExitStatus status, const std::string& message, const qverr_StatusRecord& record, RecordInMessage)
        : Failure(status, message, record) {
        recordInMessage_ = true;
    }

    // A status code and error data that came from elsewhere (another process).
    Failure(ExitStatus status, const std::string& message, int32_t code, const std::string& errorData,
            bool recordInMessage)
        : std::runtime_error(message), status_(status), hasCode_(true), recordInMessage_(recordInMessage),
          code_(code), errorData_(errorData) {}

    ExitStatus status() const { return status_; }
    bool hasCode() const { return hasCode_; }
    bool recordInMessage() const { return recordInMessage_; }
    int32_t code() const { return code_; }
    const std::string& errorData() const { return errorData_; }

private:
    ExitStatus status_;
    bool hasCode_ = false;
    bool recordInMessage_ = false;
    int32_t code_ = 0;
    std::string errorData_;
};

} // namespace qvtk

#endif
