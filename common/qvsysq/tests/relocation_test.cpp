// The relocation step, driven through a scripted entry point in place of the library's.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "qvdynlib/dynload.h"
#include "qverr/scoped_status.h"
#include "qvsysq/quiet_status.h"
#include "qvsysq/relocation.h"
#include "qvsysq/stdpath_build.h"
#include "qvsysq/stdpath_table.h"
#include "relocation_env.h"
#include "test_support.h"

namespace {

// What the scripted library answers for one name. A positive result means that the buffer holds a
// new path, 0 keeps the current value and a negative result is a failure.
struct Reply {
    int result;
    std::string path; // copied with its NUL, unless fill is set
    bool fill;        // fills the whole buffer: "/" then "x", no NUL
};

// Answers by name from replies and records each offer with its buffer size, in call order. A name
// without a reply gets 0.
struct ScriptedLibrary {
    std::map<std::string, Reply> replies;
    std::vector<std::string> offered;
    std::vector<int> sizes;
};

// The entry point is a plain function pointer with no context argument, so the running test's
// script is reached through this global. It must be set before scriptedEntry is called.
ScriptedLibrary* library = nullptr;

int scriptedEntry(const char* name, char* buffer, int size) {
    library->offered.push_back(name);
    library->sizes.push_back(size);
    memset(buffer, '?', static_cast<size_t>(size)); // the reply must not depend on what was there
    const auto found = library->replies.find(name);
    if (found == library->replies.end()) {
        return 0;
    }
    const Reply& reply = found->second;
    // Leaves no NUL anywhere in the buffer, so the code under test has to end the text itself.
    if (reply.fill) {
        memset(buffer, 'x', static_cast<size_t>(size));
        buffer[0] = '/';
    } else if (reply.result > 0) {
        // Copies the NUL as well, so a scripted path needs size() + 1 bytes of room; the longest
        // one here takes 201 of 255.
        memcpy(buffer, reply.path.c_str(), reply.path.size() + 1);
    }
    return reply.result;
}

const std::vector<std::string>& tableOrder = qvtest::standardDirectoryNames();

// Gives each test a table filled with the defaults and an empty script.
class Relocation : public ::testing::Test {
protected:
    void SetUp() override {
        library = &script;
        qverr::LocalStatus setup;
        qvsysq::addDefaults(table, &setup);
        ASSERT_EQ(setup.code, 0);
        // Keeps the defaults as separate strings, because relocation changes the entries they are
        // compared with.
        for (size_t i = 0; i < table.count(); ++i) {
            defaults[textOf(table.entry(i).name)] = textOf(table.entry(i).value);
        }
    }
    // script dies with the fixture, so the global must not keep pointing to it.
    void TearDown() override { library = nullptr; }

    std::string valueOf(const std::string& name) {
        // Uses find because it needs no status; "<missing>" tells an absent entry from an empty
        // path.
        const StdPathEntry* match = table.find(name.data(), name.size());
        return match != nullptr ? textOf(match->value) : "<missing>";
    }

    ScriptedLibrary script;
    StdPathTable table;
    std::map<std::string, std::string> defaults;
};

} // namespace

// Each name gets 0 here although its buffer was filled with '?', so the defaults survive only if
// the buffer is ignored for that result.
TEST_F(Relocation, OffersEveryNameOnceInTableOrderWith255ByteBuffer) {
    qverr::LocalStatus status;
    qvsysq::relocateAll(table, scriptedEntry, &status);
    EXPECT_EQ(script.offered, tableOrder);
    EXPECT_EQ(script.sizes, std::vector<int>(19, 255));
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(table.count(), 19u);
    for (const auto& entry : defaults) {
        EXPECT_EQ(valueOf(entry.first), entry.second) << entry.first;
    }
}

TEST_F(Relocation, RelocatedNameIsReplacedInPlaceAndOthersKeepDefaults) {
    script.replies["bindir"] = {1, "/opt/base/bin", false};
    qverr::LocalStatus status;
    qvsysq::relocateAll(table, scriptedEntry, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(table.count(), 19u);
    // bindir keeps index 2: its value is replaced, with no second entry appended.
    EXPECT_EQ(textOf(table.entry(2).name), "bindir");
    EXPECT_EQ(textOf(table.entry(2).value), "/opt/base/bin");
    for (const auto& entry : defaults) {
        if (entry.first != "bindir") {
            EXPECT_EQ(valueOf(entry.first), entry.second) << entry.first;
        }
    }
}

TEST_F(Relocation, RepliesAreStoredAsTheTextBeforeTheirFirstNul) {
    const std::string longPath = "/" + std::string(199, 'l');
    // The last case fills all 255 bytes with "/" and 254 times "x". One byte is given up for the
    // NUL, so 254 characters are stored: "/" and 253 times "x".
    const std::vector<std::pair<Reply, std::string>> cases = {
        {Reply{1, "/run/", false}, "/run/"},
        {Reply{1, "", false}, ""},
        {Reply{1, longPath, false}, longPath},
        {Reply{7, "/any/positive", false}, "/any/positive"},
        {Reply{1, "", true}, "/" + std::string(253, 'x')},
    };
    for (const auto& c : cases) {
        // A new table for each case keeps the previous reply from showing through.
        StdPathTable fresh;
        qverr::LocalStatus status;
        qvsysq::addDefaults(fresh, &status);
        script.replies["runstatedir"] = c.first;
        qvsysq::relocateAll(fresh, scriptedEntry, &status);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(textOf(fresh.entry(15).value), c.second);
        EXPECT_EQ(fresh.entry(15).value.length, c.second.size());
    }
}

// libdir has index 4, so five names are offered and lib32dir is never asked. What was stored
// before the failure is not rolled back.
TEST_F(Relocation, FailureStopsOfferingAndKeepsEarlierReplies) {
    script.replies["prefixdir"] = {1, "/opt/prefix", false};
    script.replies["libdir"] = {-1, "", false};
    script.replies["lib32dir"] = {1, "/never", false};
    qverr::LocalStatus status;
    qvsysq::relocateAll(table, scriptedEntry, &status);
    EXPECT_EQ(script.offered, std::vector<std::string>(tableOrder.begin(), tableOrder.begin() + 5));
    EXPECT_EQ(status.code, qvapalerr_resourceNotFound);
    EXPECT_EQ(documentOf(status), "<none>");
    EXPECT_EQ(valueOf("prefixdir"), "/opt/prefix");
    EXPECT_EQ(valueOf("libdir"), defaults["libdir"]);
    EXPECT_EQ(valueOf("lib32dir"), defaults["lib32dir"]);
}

// The names offered do not come from the table: an empty one still leads to 19 offers. Only the
// positive reply creates an entry; the 18 zero replies add nothing.
TEST_F(Relocation, NameWithoutEntryIsAdded) {
    StdPathTable empty;
    script.replies["sysconfdir"] = {1, "/opt/etc", false};
    qverr::LocalStatus status;
    qvsysq::relocateAll(empty, scriptedEntry, &status);
    ASSERT_EQ(empty.count(), 1u);
    EXPECT_EQ(textOf(empty.entry(0).name), "sysconfdir");
    EXPECT_EQ(textOf(empty.entry(0).value), "/opt/etc");
    EXPECT_EQ(script.offered.size(), 19u);
}

// A positive code does not stop the step, and a successful run leaves both the code and its
// document alone.
TEST_F(Relocation, WarningSurvivesWithItsErrorData) {
    script.replies["docdir"] = {1, "/opt/doc", false};
    qverr::LocalStatus status;
    qverr_raise(&status, 7);
    qverr_setJson(&status, "{\"warned\":true}");
    qvsysq::relocateAll(table, scriptedEntry, &status);
    EXPECT_EQ(status.code, 7);
    EXPECT_EQ(documentOf(status), "{\"warned\":true}");
    EXPECT_EQ(valueOf("docdir"), "/opt/doc");
}

// The library's own -2 is not passed on; it becomes the same code as the -1 above. bindir is the
// third name, hence three offers.
TEST_F(Relocation, FailureReplacesAWarning) {
    script.replies["bindir"] = {-2, "", false};
    qverr::LocalStatus status;
    qverr_raise(&status, 7);
    qverr_setJson(&status, "{\"warned\":true}");
    qvsysq::relocateAll(table, scriptedEntry, &status);
    EXPECT_EQ(status.code, qvapalerr_resourceNotFound);
    EXPECT_EQ(documentOf(status), "{}");
    EXPECT_EQ(script.offered.size(), 3u);
}

// Both entry points check the status before calling the library, so the scripted reply for bindir
// is never fetched.
TEST_F(Relocation, ErrorStatusOffersNothing) {
    script.replies["bindir"] = {1, "/opt/base/bin", false};
    qverr::LocalStatus status;
    qverr_raise(&status, -3);
    qvsysq::relocateAll(table, scriptedEntry, &status);
    qvsysq::relocateOne(table, scriptedEntry, "bindir", &status);
    EXPECT_TRUE(script.offered.empty());
    EXPECT_EQ(status.code, -3);
    EXPECT_EQ(valueOf("bindir"), defaults["bindir"]);
}

// The load failure still sets the code, but no buffer is allocated to describe it.
TEST(QuietStatus, KeepsTheCodeOfAFailedLoadWithoutErrorData) {
    qvsysq::QuietStatus status;
    EXPECT_EQ(qvdynlib_load("libqvtest-no-such-library.so.0", RTLD_NOW, &status), nullptr);
    EXPECT_EQ(status.code, qvapalerr_invalidParameter);
    EXPECT_EQ(status.jsonBuffer, nullptr);
    EXPECT_EQ(status.capacity, 0u);
}
