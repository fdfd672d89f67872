// Carries a status record into a fixed-size record before a platform call, and a failure back.
#ifndef QVAPAL_BRIDGE_H
#define QVAPAL_BRIDGE_H

#include "qvapal/fixed_status.h"
#include "qverr/status.h"

#ifdef __cplusplus
extern "C" {
#endif

void qverr_toFixedStatus(const qverr_StatusRecord* status, qvapal_FixedStatus* fixed);
void qverr_fromFixedStatus(const qvapal_FixedStatus* fixed, qverr_StatusRecord* status);

#ifdef __cplusplus
}
#endif

#endif
