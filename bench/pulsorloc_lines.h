/* The twelve key=path lines that both references of the pulsorloc benchmark print: the text output
 * of pulsorloc with the ARM defaults in the new layout. */
#ifndef PULSORLOC_LINES_H
#define PULSORLOC_LINES_H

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

#endif
