/*
 * Pins down the exact output of the location list, the text and JSON forms and the lookup by key.
 * The first test builds a real KronelLocations and compares the whole list; the others pass small
 * hand-made lists, so they depend on no installed paths. Expected strings are spelled out in full,
 * which makes a changed separator, line end or escape show up as a failure.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "location_output.h"
#include "locations/kronel_locations.h"

using pulsorloc::LocationList;

#if defined(__arm__)
// Has to stay a string literal: the expected paths are formed by joining it to the literal that
// follows.
#define MULTIARCH "/usr/lib/arm-linux-gnueabi"
#else
#define MULTIARCH "/usr/lib/x86_64-linux-gnu"
#endif

// The keys are the printed interface: written out here, in print order, with the paths of the
// built-in directories (no relocation library, existence checks skipped: the new layout).
TEST(LocationOutput, ListHoldsTheTwelvePublicLocationsInPrintOrder) {
    const KronelLocations locations(true);
    const LocationList expected = {
        {"kronelDir", MULTIARCH "/qv-kronel"},
        {"runtimeDir", "/var/run/qv-kronel"},
        {"persistDir", "/var/lib/qv-kronel"},
        {"configBinary", MULTIARCH "/qv-kronel/configgen"},
        {"daemonBinary", "/usr/bin/qvkrmd"},
        {"daemonPidFile", "/var/run/qvkrmd.pid"},
        {"persistentKrmJson", "/var/lib/qv-kronel/krm.json"},
        {"runtimeKrmJson", "/var/run/qv-kronel/runtime_krm.json"},
        {"timeReferenceDir", MULTIARCH "/qv-kronel/timereferences"},
        {"timeKeeperDir", MULTIARCH "/qv-kronel/timekeepers"},
        {"servoDir", MULTIARCH "/qv-kronel/servos"},
        {"qvkrmdLogFile", "/var/log/qvkrmd.log"},
    };
    // Vector equality covers length, order and the characters of both views, so an added, dropped
    // or moved location fails here.
    EXPECT_EQ(pulsorloc::listLocations(locations), expected);
}

TEST(LocationOutput, TextIsOneKeyEqualsPathLinePerLocation) {
    // An empty path still gets its line, with nothing after the equals sign.
    EXPECT_EQ(pulsorloc::formatText({{"a", "/x"}, {"b", ""}}), "a=/x\nb=\n");
}

TEST(LocationOutput, JsonHasOneMemberPerLineWithoutIndentation) {
    EXPECT_EQ(pulsorloc::formatJson({{"a", "/x"}, {"b", "/y/z"}, {"c", ""}}),
              "{\n\"a\":\"/x\",\n\"b\":\"/y/z\",\n\"c\":\"\"\n}\n");
    // A single member is both first and last, so no comma may appear.
    EXPECT_EQ(pulsorloc::formatJson({{"only", "/p"}}), "{\n\"only\":\"/p\"\n}\n");
}

TEST(LocationOutput, JsonEscapesKeysAndPathsAsTheWriterDoes) {
    struct Case {
        std::string path;
        std::string written;
    };
    const Case cases[] = {
        {"/plain/path-1.2_x", "/plain/path-1.2_x"},
        {"/a\"b", "/a\\\"b"},
        {"/a\\b", "/a\\\\b"},
        {"/t\tn\nr\rb\bf\f", "/t\\tn\\nr\\rb\\bf\\f"},
        {"/c\x01\x1b\x1f\x7f", "/c\\u0001\\u001b\\u001f\\u007f"},
        {"/utf8/\xc3\xa9", "/utf8/\xc3\xa9"},
    };
    for (const Case& c : cases) {
        // The key holds a quote as well, so key and path are both sized and written in escaped
        // form.
        EXPECT_EQ(pulsorloc::formatJson({{"k\"", c.path}}), "{\n\"k\\\"\":\"" + c.written + "\"\n}\n")
            << c.path;
    }
}

TEST(LocationOutput, FindIsExactAndCaseSensitive) {
    const LocationList list = {{"servoDir", "/s"}, {"kronelDir", "/k"}};
    EXPECT_EQ(pulsorloc::findLocation(list, "kronelDir"), "/k");
    // Near misses of a listed key: changed case, a trailing space, the empty name, and a name that
    // is not in this list.
    for (const std::string name : {"ServoDir", "servodir", "servoDir ", "", "sysConfigDir"}) {
        try {
            pulsorloc::findLocation(list, name);
            // Reached only when the lookup returned instead of throwing.
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "invalid location " + name);
        }
    }
}
