#include <gtest/gtest.h>

#include <string>

#include "locations/kronel_locations.h"

#if defined(__arm__)
#define MULTIARCH "/usr/lib/arm-linux-gnueabi"
#else
#define MULTIARCH "/usr/lib/x86_64-linux-gnu"
#endif

TEST(KronelLocations, SkippedChecksGiveTheNewLayoutFromTheDefaults) {
    const KronelLocations locations(true);
    EXPECT_TRUE(locations.newLayout());
    EXPECT_EQ(locations.kronelDir(), MULTIARCH "/qv-kronel");
    EXPECT_EQ(locations.configBinary(), MULTIARCH "/qv-kronel/configgen");
    EXPECT_EQ(locations.timeReferenceDir(), MULTIARCH "/qv-kronel/timereferences");
    EXPECT_EQ(locations.timeKeeperDir(), MULTIARCH "/qv-kronel/timekeepers");
    EXPECT_EQ(locations.servoDir(), MULTIARCH "/qv-kronel/servos");
    EXPECT_EQ(locations.runtimeDir(), "/var/run/qv-kronel");
    EXPECT_EQ(locations.runtimeKrmJson(), "/var/run/qv-kronel/runtime_krm.json");
    EXPECT_EQ(locations.sysConfigDir(), "/etc");
    EXPECT_EQ(locations.persistDir(), "/var/lib/qv-kronel");
    EXPECT_EQ(locations.persistentKrmJson(), "/var/lib/qv-kronel/krm.json");
    EXPECT_EQ(locations.daemonPidFile(), "/var/run/qvkrmd.pid");
    EXPECT_EQ(locations.daemonBinary(), "/usr/bin/qvkrmd");
    EXPECT_EQ(locations.qvkrmdLogFile(), "/var/log/qvkrmd.log");
}

TEST(QvJoinPath, InsertsOneSlashOnlyWhenNeitherSideHasOne) {
    struct Case {
        const char* base;
        const char* name;
        const char* joined;
    };
    const Case cases[] = {
        {"/usr/lib", "qv-kronel", "/usr/lib/qv-kronel"},
        {"/run/", "qv-kronel", "/run/qv-kronel"},
        {"", "qv-kronel", "qv-kronel"},
        {"/opt", "/abs", "/opt/abs"},
        {"/opt/", "/abs", "/opt//abs"},
        {"/opt", "", "/opt"},
        {"", "", ""},
        {"/", "x", "/x"},
        {"rel", "a/b", "rel/a/b"},
        {"/dir//", "x", "/dir//x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvJoinPath(c.base, c.name), c.joined) << c.base << " + " << c.name;
    }
}
