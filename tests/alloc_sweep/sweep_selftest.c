/* The sweep's own test subject: prints "ok" after three allocations. "careful" reports a failed
 * allocation with a message and exit 1, as a program must; "careless" aborts, which the sweep
 * must refuse. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    const int careless = argc > 1 && strcmp(argv[1], "careless") == 0;
    for (int i = 0; i < 3; ++i) {
        if (malloc(64) == NULL) {
            if (careless) {
                abort();
            }
            fputs("out of memory\n", stderr);
            return 1;
        }
    }
    puts("ok");
    return 0;
}
