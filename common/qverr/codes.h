// The status codes that the system raises and their names, defined once in one table: the
// enumerators, the "error_constant" names of error data and qverr_codeName all come from it.
#ifndef QVERR_CODES_H
#define QVERR_CODES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// X(enumerator, code, named). A named code writes its enumerator's spelling as "error_constant";
// the others carry no name anywhere in error data.
#define QVERR_CODE_TABLE(X)                                                                                  \
    /* a time keeper could not do the work: a clock call failed, or no usable interface is configured */     \
    X(qverr_codeKeeperFailed, -1, 0)                                                                         \
    X(qvapalerr_memoryFull, -52000, 1)                                                                       \
    /* the configured interface has no PTP hardware clock */                                                 \
    X(qverr_codeNoPhc, -52002, 0)                                                                            \
    X(qvapalerr_invalidParameter, -52005, 1)                                                                 \
    X(qvapalerr_resourceNotFound, -52006, 1)                                                                 \
    X(qvapalerr_osFault, -52008, 1)                                                                          \
    /* the lookup of the interface's clock failed (socket or interface query) */                             \
    X(qverr_codePhcLookupFailed, -52024, 0)

#define QVERR_CODE_ENUMERATOR(enumerator, code, named) enumerator = (code),
enum { QVERR_CODE_TABLE(QVERR_CODE_ENUMERATOR) };
#undef QVERR_CODE_ENUMERATOR

// The code's name: its "error_constant" where it has one, otherwise its enumerator's name;
// "success" for 0; NULL for a code the system never raises.
const char* qverr_codeName(int32_t code);

// The "error_constant" of code, or NULL when the code has none (or is not raised by the system).
const char* qverr_errorConstant(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
