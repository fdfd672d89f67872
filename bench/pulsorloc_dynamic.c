/* The second reference of the pulsorloc benchmark: a dynamically linked program that makes the
 * same attempt to load the relocation library as pulsorloc (dlopen of libqvrelocations.so.0 with
 * RTLD_NOW | RTLD_GLOBAL, closed again when found) and prints the twelve key=path lines. Built by
 * pulsorloc_bench.sh with cc -O2. */
#include <dlfcn.h>
#include <stdio.h>

static const char* const lines[12] = {
    "kronelDir=/usr/lib/arm-linux-gnueabi/qv-kronel",
    "runtimeDir=/var/run/qv-kronel",
    "persistDir=/var/lib/qv-kronel",
    "configBinary=/usr/lib/arm-linux-gnueabi/qv-kronel/configgen",
    "daemonBinary=/usr/bin/qvkrmd",
    "daemonPidFile=/var/run/qvkrmd.pid",
    "persistentKrmJson=/var/lib/qv-kronel/krm.json",
    "runtimeKrmJson=/var/run/qv-kronel/runtime_krm.json",
    "timeReferenceDir=/usr/lib/arm-linux-gnueabi/qv-kronel/timereferences",
    "timeKeeperDir=/usr/lib/arm-linux-gnueabi/qv-kronel/timekeepers",
    "servoDir=/usr/lib/arm-linux-gnueabi/qv-kronel/servos",
    "qvkrmdLogFile=/var/log/qvkrmd.log",
};

int main(void) {
    void* library = dlopen("libqvrelocations.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (library != NULL) {
        dlclose(library);
    }
    for (int i = 0; i < 12; ++i) {
        puts(lines[i]);
    }
    return 0;
}
