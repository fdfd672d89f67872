/* The second reference of the pulsorloc benchmark: a dynamically linked program that makes the
 * same attempt to load the relocation library as pulsorloc (dlopen of libqvrelocations.so.0 with
 * RTLD_NOW | RTLD_GLOBAL, closed again when found) and prints what the floor prints
 * (pulsorloc_lines.h). Built by pulsorloc_bench.sh with cc -O2, and by the tests. */
#include <dlfcn.h>

#include "pulsorloc_lines.h"

int main(void) {
    void* library = dlopen("libqvrelocations.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (library != NULL) {
        dlclose(library);
    }
    return writeLocations();
}
