// What the C compile check of qvkrmtk.h reports to the C++ tests.
#ifndef QVKRMTK_TESTS_HEADER_C_CHECK_H
#define QVKRMTK_TESTS_HEADER_C_CHECK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { qvkrmtkCStatusLayoutSize = 6 };

// sizeof, alignment, then the offsets of code, capacity, reallocJson and jsonBuffer, as C sees them.
extern const size_t qvkrmtkCStatusLayout[qvkrmtkCStatusLayoutSize];

// 1 when every hook typedef holds the C library function it was initialised with.
int qvkrmtkCHooksAreLibc(void);

int32_t qvkrmtkCApiVersion(void);

#ifdef __cplusplus
}
#endif

#endif
