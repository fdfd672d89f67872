/* The floor of the pulsorloc benchmark: a static program that prints twelve key=path lines and
 * does nothing else. Built by pulsorloc_bench.sh with cc -static -O2. */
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
    for (int i = 0; i < 12; ++i)
        puts(lines[i]);
    return 0;
}
