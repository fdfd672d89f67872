/* The floor of the pulsorloc benchmark: a static program that prints twelve key=path lines and
 * does nothing else. Built by pulsorloc_bench.sh with cc -static -O2. */
#include <stdio.h>

#include "pulsorloc_lines.h"

int main(void) {
    for (int i = 0; i < 12; ++i) {
        puts(lines[i]);
    }
    return 0;
}
