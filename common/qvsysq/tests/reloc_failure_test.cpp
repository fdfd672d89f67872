// A relocation library that fails for libdir (reloc-fail fixture, found through the run path):
// the build's failure is reported to every caller of the table.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "qverr/exception.h"
#include "qverr/scoped_status.h"
#include "qvsysq/stdpath.h"
#include "qvsysq/stdpath_build.h"
#include "qvsysq/stdpath_table.h"
#include "relocation_env.h"
#include "test_support.h"

namespace {

// In the table lib32dir comes after libdir, so its scripted /never could only appear if offers
// went on past the failure.
qvtest::RelocationEnvironment* const environment = qvtest::addRelocationEnvironment(
    "relocfail",
    {{"QVTEST_RELOCATIONS", "prefixdir=/opt/prefix\nlib32dir=/never"}, {"QVTEST_RELOCATION_FAIL", "libdir"}});

// Gives "<failed>" for a nonzero code, so that an unknown name cannot be mistaken for an empty
// path.
std::string lookupText(const StdPathTable& table, const char* name) {
    qverr::LocalStatus status;
    qvhtl::TextBuffer nameText(name, &status);
    qvhtl::TextBuffer out;
    table.lookup(nameText, out, &status);
    return status.code == 0 ? textOf(out) : "<failed>";
}

using Query = std::string (*)();

// Runs the query while an exception is in flight. Destructors are noexcept by default, so a query
// that threw here would end the process.
struct QueryDuringUnwinding {
    Query query;
    std::string* result;
    ~QueryDuringUnwinding() { *result = query(); }
};

} // namespace

// libdir is the fifth name offered and the log ends with it.
TEST(FailedRelocation, NamesAfterTheFailureAreNeverOffered) {
    qverr::LocalStatus status;
    const StdPathTable& table = qvsysq::stdPathTable(&status);
    EXPECT_EQ(environment->offered(),
              (std::vector<std::string>{"prefixdir", "execprefixdir", "bindir", "sbindir", "libdir"}));
    // Replies before the failure stay in the table.
    EXPECT_EQ(lookupText(table, "prefixdir"), "/opt/prefix");
    // Still the default, not the scripted /never.
    EXPECT_EQ(lookupText(table, "lib32dir"), "/usr/lib");
}

// Only the code reaches a caller that had no error; the build's document is not copied along.
TEST(FailedRelocation, CallerWithoutErrorTakesTheBuildErrorWithoutData) {
    qverr::LocalStatus status;
    qvsysq::stdPathTable(&status);
    EXPECT_EQ(status.code, qvapalerr_resourceNotFound);
    EXPECT_EQ(documentOf(status), "<none>");
    // The build's record itself is not consumed by the copy.
    qverr::LocalStatus again;
    qvsysq::stdPathTable(&again);
    EXPECT_EQ(again.code, qvapalerr_resourceNotFound);
}

// A positive code is a warning and gives way to the build error. The warning's document no longer
// fits the new code and becomes an empty object, whereas a caller without data gets none.
TEST(FailedRelocation, CallerWarningIsRaisedToTheBuildError) {
    qverr::LocalStatus status;
    qverr_raise(&status, 5);
    qverr_setJson(&status, "{\"warned\":true}");
    qvsysq::stdPathTable(&status);
    EXPECT_EQ(status.code, qvapalerr_resourceNotFound);
    EXPECT_EQ(documentOf(status), "{}");
}

// Negative codes are errors, and the first error wins: the failed build must not overwrite it.
TEST(FailedRelocation, CallerErrorKeepsItsCodeAndData) {
    qverr::LocalStatus status;
    qverr_raise(&status, -3);
    qverr_setJson(&status, "{\"first\":1}");
    qvsysq::stdPathTable(&status);
    EXPECT_EQ(status.code, -3);
    EXPECT_EQ(documentOf(status), "{\"first\":1}");
}

// Named queries have no status parameter, so the error arrives as an exception. Its text is empty
// because the build error comes without data.
TEST(FailedRelocation, EveryNamedQueryThrowsTheBuildError) {
    for (Query query : {qvsysq::get_bindir, qvsysq::get_multiarchlibdir, qvsysq::get_runstatedir,
                        qvsysq::get_sharedstatedir, qvsysq::get_localstatedir, qvsysq::get_sysconfdir}) {
        try {
            query();
            ADD_FAILURE() << "query returned";
        } catch (const qverr::Exception& error) {
            EXPECT_EQ(error.status().code, qvapalerr_resourceNotFound);
            EXPECT_STREQ(error.what(), "");
        }
    }
}

// probe is destroyed while the runtime_error unwinds the stack. The query has to return empty text
// then instead of throwing, and the initial "unset" proves that it ran.
TEST(FailedRelocation, NamedQueryDuringUnwindingReturnsEmptyText) {
    std::string result = "unset";
    try {
        QueryDuringUnwinding probe{qvsysq::get_runstatedir, &result};
        throw std::runtime_error("first");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    EXPECT_EQ(result, "");
}
