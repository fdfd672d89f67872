// qverr::LocalStatus: a status record for one scope (or a static), released at its end.
#ifndef QVERR_SCOPED_STATUS_H
#define QVERR_SCOPED_STATUS_H

#include "qverr/status.h"

namespace qverr {

struct LocalStatus : qverr_StatusRecord {
    LocalStatus() { qverr_initStatus(this); }
    ~LocalStatus() { qverr_release(this); }
    LocalStatus(const LocalStatus&) = delete;
    LocalStatus& operator=(const LocalStatus&) = delete;
};

} // namespace qverr

#endif
