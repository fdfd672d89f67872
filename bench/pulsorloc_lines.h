/* What both references of the pulsorloc benchmark print: the text output of pulsorloc with its
 * built-in directories (no relocation library, no share.dir), for the processor the reference is
 * built for, in the layout and with the daemon program that the machine has. The two existence
 * tests that choose them are the ones pulsorloc makes; the output goes out in one write, as
 * pulsorloc writes it. */
#ifndef PULSORLOC_LINES_H
#define PULSORLOC_LINES_H

#include <sys/stat.h>
#include <unistd.h>

#if defined(__arm__)
#define MULTIARCH "/usr/lib/arm-linux-gnueabi"
#elif defined(__x86_64__)
#define MULTIARCH "/usr/lib/x86_64-linux-gnu"
#else
#error "unsupported target processor: build for 32-bit ARM (__arm__) or x86-64"
#endif

#define NEW_KRONEL MULTIARCH "/qv-kronel"
#define OLD_KRONEL "/usr/local/quovant/share/Kronel"
#define INSTALLED_DAEMON "/usr/bin/qvkrmd"
#define SHARED_DAEMON OLD_KRONEL "/qvkrmd"

#define NEW_LAYOUT(daemon)                                                                                   \
    "kronelDir=" NEW_KRONEL "\n"                                                                             \
    "runtimeDir=/var/run/qv-kronel\n"                                                                        \
    "persistDir=/var/lib/qv-kronel\n"                                                                        \
    "configBinary=" NEW_KRONEL "/configgen\n"                                                                \
    "daemonBinary=" daemon "\n"                                                                              \
    "daemonPidFile=/var/run/qvkrmd.pid\n"                                                                    \
    "persistentKrmJson=/var/lib/qv-kronel/krm.json\n"                                                        \
    "runtimeKrmJson=/var/run/qv-kronel/runtime_krm.json\n"                                                   \
    "timeReferenceDir=" NEW_KRONEL "/timereferences\n"                                                       \
    "timeKeeperDir=" NEW_KRONEL "/timekeepers\n"                                                             \
    "servoDir=" NEW_KRONEL "/servos\n"                                                                       \
    "qvkrmdLogFile=/var/log/qvkrmd.log\n"

#define OLD_LAYOUT(daemon)                                                                                   \
    "kronelDir=" OLD_KRONEL "\n"                                                                             \
    "runtimeDir=/var/run/quovant/Kronel\n"                                                                   \
    "persistDir=" OLD_KRONEL "\n"                                                                            \
    "configBinary=" OLD_KRONEL "/Config/configGen\n"                                                         \
    "daemonBinary=" daemon "\n"                                                                              \
    "daemonPidFile=/var/run/qvkrmd.pid\n"                                                                    \
    "persistentKrmJson=" OLD_KRONEL "/krm.json\n"                                                            \
    "runtimeKrmJson=/var/run/quovant/Kronel/runtime_krm.json\n"                                              \
    "timeReferenceDir=" OLD_KRONEL "/TimeReferences\n"                                                       \
    "timeKeeperDir=" OLD_KRONEL "/TimeKeepers\n"                                                             \
    "servoDir=" OLD_KRONEL "/Servos\n"                                                                       \
    "qvkrmdLogFile=/var/log/qvkrmd.log\n"

/* Indexed by [new layout][daemon program installed]. */
static const char oldShared[] = OLD_LAYOUT(SHARED_DAEMON), oldInstalled[] = OLD_LAYOUT(INSTALLED_DAEMON),
                  newShared[] = NEW_LAYOUT(SHARED_DAEMON), newInstalled[] = NEW_LAYOUT(INSTALLED_DAEMON);
static const char* const texts[2][2] = {{oldShared, oldInstalled}, {newShared, newInstalled}};
static const unsigned long sizes[2][2] = {{sizeof oldShared - 1, sizeof oldInstalled - 1},
                                          {sizeof newShared - 1, sizeof newInstalled - 1}};

/* Writes the locations to standard output; 0, or 1 when the write failed. */
static int writeLocations(void) {
    struct stat info;
    const int newLayout = stat(NEW_KRONEL, &info) == 0;
    const int installed = stat(INSTALLED_DAEMON, &info) == 0;
    const unsigned long size = sizes[newLayout][installed];
    return write(STDOUT_FILENO, texts[newLayout][installed], size) == (ssize_t)size ? 0 : 1;
}

#endif
