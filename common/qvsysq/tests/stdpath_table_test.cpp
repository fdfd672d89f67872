#include <gtest/gtest.h>

#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "qverr/scoped_status.h"
#include "qvsysq/stdpath.h"
#include "qvsysq/stdpath_build.h"
#include "qvsysq/stdpath_table.h"
#include "test_support.h"

namespace {

struct NamedPath {
    const char* name;
    const char* value;
};

#if defined(__arm__)
#define NATIVE_LIBDIR "/usr/lib"
#define MULTIARCH_LIBDIR "/usr/lib/arm-linux-gnueabi"
#else
#define NATIVE_LIBDIR "/usr/lib64"
#define MULTIARCH_LIBDIR "/usr/lib/x86_64-linux-gnu"
#endif

// The defaults as the service defines them, stated here on their own: the test of the defaults
// table cannot read them from it (every other list of the names is read from the table).
const NamedPath expectedDefaults[] = {
    {"prefixdir", "/usr"},          {"execprefixdir", "/usr"},       {"bindir", "/usr/bin"},
    {"sbindir", "/usr/sbin"},       {"libdir", "/usr/lib"},          {"lib32dir", "/usr/lib"},
    {"lib64dir", "/usr/lib64"},     {"nativelibdir", NATIVE_LIBDIR}, {"multiarchlibdir", MULTIARCH_LIBDIR},
    {"libexecdir", "/usr/libexec"}, {"sharedstatedir", "/var/lib"},  {"datarootdir", "/usr/share"},
    {"datadir", "/usr/share"},      {"sysconfdir", "/etc"},          {"localstatedir", "/var"},
    {"runstatedir", "/var/run"},    {"includedir", "/usr/include"},  {"docdir", "/usr/share/doc"},
    {"initddir", "/etc/init.d"},
};

// Looks name up in table with status; returns the out buffer's text (initially "keep").
std::string lookupText(const StdPathTable& table, const std::string& name, qverr_StatusRecord* status) {
    qverr::LocalStatus setup;
    qvhtl::TextBuffer nameText;
    nameText.assign(name.data(), name.size(), &setup);
    qvhtl::TextBuffer out("keep", &setup);
    EXPECT_EQ(setup.code, 0);
    table.lookup(nameText, out, status);
    return textOf(out);
}

} // namespace

TEST(StdPathTable, DefaultsAreAddedInTableOrderWithThisProcessorsColumn) {
    qverr::LocalStatus status;
    StdPathTable table;
    qvsysq::addDefaults(table, &status);
    ASSERT_EQ(status.code, 0);
    ASSERT_EQ(table.count(), std::size(expectedDefaults));
    for (size_t i = 0; i < table.count(); ++i) {
        EXPECT_EQ(textOf(table.entry(i).name), expectedDefaults[i].name) << i;
        EXPECT_EQ(textOf(table.entry(i).value), expectedDefaults[i].value) << i;
    }
}

TEST(StdPathTable, LookupCopiesTheValueOfTheExactName) {
    qverr::LocalStatus status;
    StdPathTable table;
    qvsysq::addDefaults(table, &status);
    for (const NamedPath& entry : expectedDefaults) {
        EXPECT_EQ(lookupText(table, entry.name, &status), entry.value);
        EXPECT_EQ(status.code, 0);
    }
}

TEST(StdPathTable, LookupOfNearMissNameFailsWithoutErrorDataAndKeepsOutBuffer) {
    StdPathTable table;
    qverr::LocalStatus setup;
    qvsysq::addDefaults(table, &setup);
    for (const char* name :
         {"Prefixdir", "PREFIXDIR", "prefixdir/", "prefix", "prefixdirs", "", " prefixdir"}) {
        qverr::LocalStatus status;
        EXPECT_EQ(lookupText(table, name, &status), "keep") << name;
        EXPECT_EQ(status.code, qvapalerr_osFault) << name;
        EXPECT_EQ(documentOf(status), "<none>") << name;
    }
}

TEST(StdPathTable, LookupMatchesNamesWithEmbeddedBytesExactly) {
    qverr::LocalStatus status;
    StdPathTable table;
    table.add("", "empty-name", &status);
    table.add("bin", "three", &status);
    EXPECT_EQ(lookupText(table, "", &status), "empty-name");
    EXPECT_EQ(lookupText(table, std::string("bin\0x", 5), &status), "keep");
    EXPECT_EQ(status.code, qvapalerr_osFault);
}

TEST(StdPathTable, LookupWithErrorStatusChangesNothing) {
    StdPathTable table;
    qverr::LocalStatus setup;
    qvsysq::addDefaults(table, &setup);
    qverr::LocalStatus status;
    qverr_raise(&status, -3);
    qverr_setJson(&status, "{\"first\":1}");
    EXPECT_EQ(lookupText(table, "prefixdir", &status), "keep");
    EXPECT_EQ(status.code, -3);
    EXPECT_EQ(documentOf(status), "{\"first\":1}");
}

TEST(StdPathTable, LookupTakesTheFirstOfDuplicateNames) {
    qverr::LocalStatus status;
    StdPathTable table;
    table.add("dir", "/first", &status);
    table.add("dir", "/second", &status);
    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(lookupText(table, "dir", &status), "/first");
}

TEST(StdPathTable, AddWithErrorStatusAppendsNothing) {
    qverr::LocalStatus status;
    qverr_raise(&status, -3);
    StdPathTable table;
    table.add("dir", "/x", &status);
    qvsysq::addDefaults(table, &status);
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(status.code, -3);
}

TEST(StdPathTable, AddWithWarningStatusAppendsAndKeepsTheWarning) {
    qverr::LocalStatus status;
    qverr_raise(&status, 5);
    StdPathTable table;
    qvsysq::addDefaults(table, &status);
    EXPECT_EQ(table.count(), 19u);
    EXPECT_EQ(status.code, 5);
}

TEST(StdPathTable, EntryArrayGrowsToEightThenByHalf) {
    qverr::LocalStatus status;
    StdPathTable table;
    std::vector<size_t> capacities;
    for (int i = 0; i < 28; ++i) {
        const std::string name = "dir" + std::to_string(i);
        table.add(name.c_str(), ("/path/" + name).c_str(), &status);
        if (capacities.empty() || capacities.back() != table.capacity()) {
            capacities.push_back(table.capacity());
        }
    }
    EXPECT_EQ(capacities, (std::vector<size_t>{8, 12, 18, 27, 40}));
    ASSERT_EQ(status.code, 0);
    for (int i = 0; i < 28; ++i) {
        const std::string name = "dir" + std::to_string(i);
        EXPECT_EQ(lookupText(table, name, &status), "/path/" + name);
    }
}

TEST(StdPathInstance, NamedQueriesGiveTheDefaultsWithoutRelocationLibrary) {
    EXPECT_EQ(qvsysq::get_bindir(), "/usr/bin");
    EXPECT_EQ(qvsysq::get_multiarchlibdir(), MULTIARCH_LIBDIR);
    EXPECT_EQ(qvsysq::get_runstatedir(), "/var/run");
    EXPECT_EQ(qvsysq::get_sharedstatedir(), "/var/lib");
    EXPECT_EQ(qvsysq::get_localstatedir(), "/var");
    EXPECT_EQ(qvsysq::get_sysconfdir(), "/etc");
}

TEST(StdPathInstance, EveryCallReturnsTheOneTableAndLeavesSuccessfulCallersAlone) {
    qverr::LocalStatus first;
    qverr::LocalStatus warned;
    qverr_raise(&warned, 5);
    qverr_setJson(&warned, "{\"w\":1}");
    const StdPathTable& a = qvsysq::stdPathTable(&first);
    const StdPathTable& b = qvsysq::stdPathTable(&warned);
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.count(), 19u);
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(documentOf(first), "<none>");
    EXPECT_EQ(warned.code, 5);
    EXPECT_EQ(documentOf(warned), "{\"w\":1}");
}

TEST(StdPathInstance, LookupOfUnknownNameThroughInstanceFails) {
    qverr::LocalStatus status;
    EXPECT_EQ(lookupText(qvsysq::stdPathTable(&status), "nosuchdir", &status), "keep");
    EXPECT_EQ(status.code, qvapalerr_osFault);
}

TEST(StdPathTable, ReplaceChangesTheFirstEntryOfTheNameInPlaceOrReportsItMissing) {
    qverr::LocalStatus status;
    StdPathTable table;
    table.add("dir", "/first", &status);
    table.add("other", "/other", &status);
    table.add("dir", "/second", &status);
    const qvhtl::TextBuffer dir("dir", &status);
    const qvhtl::TextBuffer missing("di", &status);
    EXPECT_TRUE(table.replace(dir, "/new/pathXX", 9, &status));
    EXPECT_FALSE(table.replace(missing, "/never", 6, &status));
    EXPECT_EQ(status.code, 0);
    ASSERT_EQ(table.count(), 3u);
    EXPECT_EQ(textOf(table.entry(0).value), "/new/path");
    EXPECT_EQ(textOf(table.entry(1).value), "/other");
    EXPECT_EQ(textOf(table.entry(2).value), "/second");

    qverr::LocalStatus failed;
    qverr_raise(&failed, -3);
    EXPECT_TRUE(table.replace(dir, "/late", 5, &failed));
    EXPECT_EQ(textOf(table.entry(0).value), "/new/path");
}

TEST(StdPathTable, ReservedRoomTakesEntriesWithoutGrowthThenGrowthResumes) {
    qverr::LocalStatus status;
    StdPathTable table;
    table.add("first", "/1", &status);
    table.reserve(3, &status);
    EXPECT_EQ(table.capacity(), 8u); // already room for three
    StdPathTable reserved;
    reserved.reserve(3, &status);
    EXPECT_EQ(reserved.capacity(), 3u);
    for (const char* name : {"a", "b", "c"}) {
        reserved.add(name, "/x", &status);
    }
    EXPECT_EQ(reserved.capacity(), 3u);
    reserved.add("d", "/y", &status);
    EXPECT_EQ(reserved.capacity(), 8u);
    ASSERT_EQ(status.code, 0);
    EXPECT_EQ(textOf(reserved.entry(0).name), "a");
    EXPECT_EQ(textOf(reserved.entry(3).value), "/y");
}

TEST(StdPathTable, DefaultsTakeOneArrayOfTheirOwnSize) {
    qverr::LocalStatus status;
    StdPathTable table;
    qvsysq::addDefaults(table, &status);
    EXPECT_EQ(table.capacity(), 19u);
}

TEST(StdPathTable, LastingTextIsReferredToAndReplacedByACopyOfItsOwn) {
    static const char name[] = "dir";
    static const char value[] = "/built-in";
    qverr::LocalStatus status;
    StdPathTable table;
    table.addLasting(name, value, &status);
    table.add("copied", "/given", &status);
    ASSERT_EQ(status.code, 0);
    EXPECT_EQ(table.entry(0).name.data, name);
    EXPECT_EQ(table.entry(0).value.data, value);
    EXPECT_EQ(table.entry(0).value.length, strlen(value));

    // Past the growth from 8 entries: the references and the copies move intact.
    for (int i = 0; i < 8; ++i) {
        table.add("more", "/more", &status);
    }
    const qvhtl::TextBuffer dir("dir", &status);
    EXPECT_TRUE(table.replace(dir, "/relocated", 10, &status));
    ASSERT_EQ(status.code, 0);
    EXPECT_STREQ(value, "/built-in") << "the program's text was written";
    EXPECT_EQ(textOf(table.entry(0).value), "/relocated");
    EXPECT_EQ(table.entry(0).name.data, name);
    EXPECT_EQ(textOf(table.entry(1).name), "copied");
    EXPECT_EQ(textOf(table.entry(1).value), "/given");
    EXPECT_GT(table.capacity(), 8u);

    qverr::LocalStatus failed;
    qverr_raise(&failed, qvapalerr_memoryFull);
    table.addLasting("late", "/late", &failed);
    EXPECT_EQ(table.count(), 10u);
}

TEST(StdPathTable, DefaultsReferToTheProgramsTextWithoutCopies) {
    qverr::LocalStatus status;
    StdPathTable table;
    qvsysq::addDefaults(table, &status);
    ASSERT_EQ(table.count(), std::size(expectedDefaults));
    for (size_t i = 0; i < table.count(); ++i) {
        EXPECT_EQ(table.entry(i).ownName.data, nullptr) << i;
        EXPECT_EQ(table.entry(i).ownValue.data, nullptr) << i;
    }
}
