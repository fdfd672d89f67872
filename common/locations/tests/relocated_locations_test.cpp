// KronelLocations over relocated standard directories (reloc-table fixture, found through this
// binary's run path): the multiarch and program directories point into a private temporary tree,
// so the existence tests can be exercised without touching the system's directories.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "locations/kronel_locations.h"
#include "qvsysq/shared_dir.h"
#include "relocation_env.h"

namespace {

std::string root;

// The relocations point into a private temporary tree, made before the table is built.
class RelocatedTree : public qvtest::RelocationEnvironment {
public:
    RelocatedTree() : RelocationEnvironment("locations", {}) {}
    void SetUp() override {
        char pattern[] = "/tmp/qvlocations-XXXXXX";
        root = mkdtemp(pattern);
        variables_ = {{"QVTEST_RELOCATIONS", "multiarchlibdir=" + root + "/lib\nbindir=" + root +
                                                 "/bin\nsharedstatedir=" + root +
                                                 "/state\nrunstatedir=/run/\nlocalstatedir="}};
        RelocationEnvironment::SetUp();
    }
    void TearDown() override {
        RelocationEnvironment::TearDown();
        std::system(("rm -rf '" + root + "'").c_str());
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new RelocatedTree);

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class RelocatedLocations : public ::testing::Test {
protected:
    void SetUp() override { run("rm -rf '" + root + "/lib' '" + root + "/bin' && mkdir '" + root + "/bin'"); }
    std::string shared = qvsysq::getQVSharedDir();
};

} // namespace

TEST_F(RelocatedLocations, RelocatedDirectoriesShapeTheLocations) {
    const KronelLocations locations(true);
    EXPECT_EQ(locations.kronelDir(), root + "/lib/qv-kronel");
    EXPECT_EQ(locations.runtimeDir(), "/run/qv-kronel");
    EXPECT_EQ(locations.runtimeKrmJson(), "/run/qv-kronel/runtime_krm.json");
    EXPECT_EQ(locations.daemonPidFile(), "/run/qvkrmd.pid");
    EXPECT_EQ(locations.persistDir(), root + "/state/qv-kronel");
    EXPECT_EQ(locations.daemonBinary(), root + "/bin/qvkrmd");
    // An empty directory makes its locations relative.
    EXPECT_EQ(locations.qvkrmdLogFile(), "log/qvkrmd.log");
}

TEST_F(RelocatedLocations, AnyExistingObjectNamedQvKronelSelectsTheNewLayout) {
    struct Case {
        const char* setup; // shell commands run in the relocated multiarch directory's parent
        bool newLayout;
    };
    const Case cases[] = {
        {"mkdir -p lib/qv-kronel", true},
        {"mkdir lib && touch lib/qv-kronel", true},
        {"mkdir -p lib elsewhere && ln -s ../elsewhere lib/qv-kronel", true},
        // Times past 2038 do not fit the 32-bit stat of a library built with 32-bit time_t.
        {"mkdir -p lib/qv-kronel && touch -d 2040-01-01T00:00:00Z lib/qv-kronel", true},
        {"mkdir lib && ln -s ../nowhere lib/qv-kronel", false},
        {"mkdir lib", false},
        {"true", false},
        {"touch lib", false},
    };
    for (const Case& c : cases) {
        run("cd '" + root + "' && rm -rf lib elsewhere && " + c.setup);
        const KronelLocations locations(false);
        EXPECT_EQ(locations.newLayout(), c.newLayout) << c.setup;
        if (c.newLayout) {
            EXPECT_EQ(locations.kronelDir(), root + "/lib/qv-kronel") << c.setup;
            EXPECT_EQ(locations.servoDir(), root + "/lib/qv-kronel/servos") << c.setup;
            continue;
        }
        const std::string kronel = qvJoinPath(shared, "Kronel");
        EXPECT_EQ(locations.kronelDir(), kronel) << c.setup;
        EXPECT_EQ(locations.configBinary(), kronel + "/Config/configGen") << c.setup;
        EXPECT_EQ(locations.timeReferenceDir(), kronel + "/TimeReferences") << c.setup;
        EXPECT_EQ(locations.timeKeeperDir(), kronel + "/TimeKeepers") << c.setup;
        EXPECT_EQ(locations.servoDir(), kronel + "/Servos") << c.setup;
        EXPECT_EQ(locations.runtimeDir(), "/run/quovant/Kronel") << c.setup;
        EXPECT_EQ(locations.sysConfigDir(), "/etc/quovant/share/Kronel") << c.setup;
        EXPECT_EQ(locations.persistDir(), kronel) << c.setup;
        EXPECT_EQ(locations.persistentKrmJson(), kronel + "/krm.json") << c.setup;
    }
}

TEST_F(RelocatedLocations, MissingDaemonProgramFallsBackToTheSharedKronelDirectory) {
    run("mkdir -p '" + root + "/lib/qv-kronel'");
    const KronelLocations without(false);
    EXPECT_TRUE(without.newLayout());
    EXPECT_EQ(without.daemonBinary(), qvJoinPath(shared, "Kronel") + "/qvkrmd");

    run("touch -d 2040-01-01T00:00:00Z '" + root + "/bin/qvkrmd'");
    const KronelLocations with(false);
    EXPECT_EQ(with.daemonBinary(), root + "/bin/qvkrmd");
}
