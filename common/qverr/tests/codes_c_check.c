/* The code table compiled as C: its enumerators and qverr_codeName are usable with C linkage. */
#include "qverr/codes.h"

_Static_assert(qverr_codeKeeperFailed == -1 && qvapalerr_osFault == -52008, "codes keep their values in C");

const char* qverr_test_codeNameFromC(int32_t code);

const char* qverr_test_codeNameFromC(int32_t code) {
    return qverr_codeName(code);
}
