// QuietStatus: a status record for an outcome that is tested for its code and then dropped.
// Internal to qvsysq. Its reallocation function refuses every buffer, so a raise into it writes
// no error data: nobody would read it, and building it is most of the cost of a failed probe.
#ifndef QVSYSQ_QUIET_STATUS_H
#define QVSYSQ_QUIET_STATUS_H

#include "qverr/status.h"

namespace qvsysq {

struct QuietStatus : qverr_StatusRecord {
    QuietStatus() {
        qverr_initStatus(this);
        reallocJson = refuseBuffer;
    }
    ~QuietStatus() { qverr_release(this); }
    QuietStatus(const QuietStatus&) = delete;
    QuietStatus& operator=(const QuietStatus&) = delete;

private:
    // Freeing (size 0) succeeds: there is never a buffer to free.
    static bool refuseBuffer(qverr_StatusRecord*, uint32_t newSize) { return newSize == 0; }
};

} // namespace qvsysq

#endif
