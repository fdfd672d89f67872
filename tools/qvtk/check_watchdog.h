// The deadlines of the check process, as qvtk sees them from its records: of each keeper call and
// run of calls that has begun and not returned, and, between them, of its next record.
#ifndef QVTK_CHECK_WATCHDOG_H
#define QVTK_CHECK_WATCHDOG_H

#include <stdint.h>

#include <string>
#include <vector>

#include "check_protocol.h"

namespace qvtk {

// Milliseconds on CLOCK_MONOTONIC.
int64_t nowMs();

class Watchdog {
public:
    Watchdog();

    // Takes a record of the check process.
    void note(const Record& record);

    // When the check process is to be stopped unless another record comes first.
    int64_t deadline() const;

    // Why the check process is stopped at its deadline.
    std::string expired() const;

private:
    struct Pending {
        char kind;
        std::string name;
        long allowance;
        int64_t deadline;
    };
    std::vector<Pending> pending_;
    int64_t lastRecord_;
    std::string lastReturned_;
};

} // namespace qvtk

#endif
