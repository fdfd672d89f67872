/* The floor of the pulsorloc benchmark: a static program that prints what pulsorloc prints on this
 * machine with its built-in directories, and does nothing else (pulsorloc_lines.h). Built by
 * pulsorloc_bench.sh with cc -static -O2, and by the tests, which check its bytes. */
#include "pulsorloc_lines.h"

int main(void) {
    return writeLocations();
}
