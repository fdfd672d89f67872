// The name of a status code, for messages.
#ifndef QVTK_CODE_NAME_H
#define QVTK_CODE_NAME_H

#include <stdint.h>

namespace qvtk {

// "error_constant" of the code where it has one, else its enumerator's name, "success" for 0,
// null for a code the kit does not raise.
const char* codeName(int32_t code);

} // namespace qvtk

#endif
