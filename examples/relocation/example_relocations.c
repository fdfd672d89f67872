/* An example relocation library: moves the run-state directory to /run and keeps every other
 * standard directory where it is. Built as libqvrelocations.so.0 and installed where the dynamic
 * loader finds it (run ldconfig afterwards), it moves the run-state paths of every QV-Kronel
 * deliverable that starts from then on. */
#include <qvrelocations.h>

#include <stdio.h>
#include <string.h>

QVRELOCATIONS_EXPORT int get_relocated_dir(const char* name, char* buffer, int size) {
    if (strcmp(name, "runstatedir") != 0) {
        return 0;
    }
    /* snprintf cuts a path that does not fit; refuse it instead of using a wrong directory. */
    if (snprintf(buffer, (size_t)size, "%s", "/run") >= size) {
        return -1;
    }
    return 1;
}
