// Component name written into error data by the core when it runs inside the unit tests.
#include "qverr/component.h"

QVERR_DEFINE_COMPONENT("unittest");
