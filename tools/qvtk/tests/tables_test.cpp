// The command and check tables: every row complete, and what is read from them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "check_report.h"
#include "checks.h"
#include "command_line.h"
#include "failure.h"
#include "output.h"

namespace {

TEST(QvtkCommandTable, EveryCommandHasAFunctionAndAHelpLineForEachFormItTakes) {
    std::set<std::string> names;
    for (size_t i = 0; i < qvtk::commandCount; ++i) {
        const qvtk::Command& command = qvtk::commands[i];
        SCOPED_TRACE(command.name);
        // insert gives false in second when the name is already in the set.
        EXPECT_TRUE(names.insert(command.name).second) << "listed twice";
        EXPECT_NE(command.run, nullptr);
        // The two flags overlap: a command whose value is optional has both forms, so it needs
        // both help lines.
        const bool withoutValue = command.value.presence != qvtk::CommandValue::required;
        const bool withValue = command.value.presence != qvtk::CommandValue::none;
        // Checked both ways: a missing line fails, and so does a help line for a form the command
        // does not take.
        EXPECT_EQ(command.help != nullptr, withoutValue);
        EXPECT_EQ(command.helpWithValue != nullptr, withValue);
        if (withValue) {
            ASSERT_NE(command.value.name, nullptr);
            EXPECT_LT(command.value.min, command.value.max);
        }
        if (command.value.presence == qvtk::CommandValue::required) {
            EXPECT_NE(command.value.what, nullptr);
        }
        // Compares addresses, so the lookup must return this very row and not another of the same
        // name.
        EXPECT_EQ(qvtk::findCommand(command.name), &command);
    }
    // The start of a name, here of info, does not select the command.
    EXPECT_EQ(qvtk::findCommand("inf"), nullptr);
}

TEST(QvtkCommandTable, HelpListsEveryFormOfEveryCommandInTableOrder) {
    const std::string help = qvtk::helpText();
    // Moves forward through the text and is never set back: each search starts where the last one
    // matched, so a command listed before its predecessor in the table is not found.
    size_t at = help.find("Commands:\n");
    ASSERT_NE(at, std::string::npos);
    for (size_t i = 0; i < qvtk::commandCount; ++i) {
        const qvtk::Command& command = qvtk::commands[i];
        // The newline and two spaces tie the match to the start of a help line, so a mention of
        // the command inside other text does not count. The newline ending "Commands:" serves the
        // first row.
        const std::string synopsis = "\n  " + std::string(command.name) + " KEEPER";
        if (command.help) {
            at = help.find(synopsis + " ", at);
            EXPECT_NE(at, std::string::npos) << command.name;
        }
        if (command.helpWithValue) {
            at = help.find(synopsis + " " + command.value.name + " ", at);
            EXPECT_NE(at, std::string::npos) << command.name << " " << command.value.name;
        }
        // Stops at the first form not found: a search from npos finds nothing, and every later row
        // would fail for the same reason.
        ASSERT_NE(at, std::string::npos);
    }
    EXPECT_LT(at, help.find("\nExit status:"));
}

// Every command line below names an option or VALUE where the row says it does not belong.
TEST(QvtkCommandTable, ACommandLineIsCheckedAgainstTheCommandsRow) {
    struct Case {
        // What follows the program name, which the loop below puts in front.
        std::vector<const char*> arguments;
        // The whole message, compared exactly, so a change of wording, range or command list in
        // the parser has to be made here too.
        const char* message;
    };
    // A negative number is read as a value, not as an option: -250000 reaches freq and -1 reaches
    // --interval. 2147483648 is one more than an int32_t holds. An option is named in its long
    // form even when given short, as -n is, and the least --interval depends on the command: 0 for
    // time, 0.1 for verify.
    const Case cases[] = {
        {{"bogus", "k"}, "unknown command \"bogus\" (info, time, freq, step, check, verify, follow)"},
        {{"follow", "k", "--yes"}, "follow needs --reference REF: CLOCK_REALTIME, a PTP device or a keeper"},
        {{"follow", "k", "--reference", "CLOCK_REALTIME"},
         "follow writes the clock; give --yes to do it or --dry-run to see what it would do"},
        {{"verify", "k", "--yes", "--kp", "1"}, "--kp does not apply to verify"},
        {{"follow", "k", "--reference", "CLOCK_REALTIME", "--yes", "--rate", "0"},
         "--rate must be a number from 0.001 to 1000, not \"0\""},
        {{"follow", "k", "--reference", "CLOCK_REALTIME", "--yes", "--lock-updates", "0"},
         "--lock-updates must be an integer from 1 to 10000000, not \"0\""},
        {{"info", "k", "--yes", "-n", "3"}, "--samples does not apply to info"},
        {{"verify", "k", "--yes", "--get-time"}, "--get-time does not apply to verify"},
        {{"freq", "k", "--interval", "1"}, "--interval does not apply to freq"},
        {{"check", "k", "--yes"}, "--yes does not apply to check"},
        {{"time", "k", "--step-tolerance", "1", "--rate-tolerance", "1"},
         "--rate-tolerance does not apply to time"},
        {{"verify", "k"},
         "verify writes the clock; give --yes to do it or --dry-run to see what it would do"},
        {{"freq", "k", "-250000"},
         "freq -250000 writes the clock; give --yes to do it or --dry-run to see what it would do"},
        {{"freq", "k", "2147483648", "--yes"},
         "PPB must be an integer from -2147483648 to 2147483647, not "
         "\"2147483648\""},
        {{"step", "k", "--dry-run"}, "step needs the offset NS"},
        {{"time", "k", "5"}, "unexpected argument \"5\" after time"},
        {{"time", "k", "--interval", "-1"},
         "--interval must be a number of seconds from 0 to 3600, not \"-1\""},
        {{"verify", "k", "--dry-run", "--interval", "0.05"},
         "--interval must be a number of seconds from 0.1 to 3600, not \"0.05\""},
    };
    for (const Case& c : cases) {
        // The parser takes argv as main gets it, with pointers to non-const char, hence the casts.
        // No null pointer ends this array, so the count passed along is its only bound.
        std::vector<char*> argv = {const_cast<char*>("qvtk")};
        for (const char* argument : c.arguments) {
            argv.push_back(const_cast<char*>(argument));
        }
        qvtk::Options options;
        try {
            qvtk::parseCommandLine(int(argv.size()), argv.data(), &options);
            // Reached only if the parser returned without throwing, which for these lines is
            // itself the failure.
            ADD_FAILURE() << "accepted, expected: " << c.message;
        } catch (const qvtk::Failure& failure) {
            EXPECT_EQ(failure.status(), qvtk::exitUsage);
            EXPECT_STREQ(failure.what(), c.message);
        }
    }
}

TEST(QvtkCheckTable, EveryCheckHasAUniqueNameAndAFunction) {
    std::set<std::string> names;
    // Must stop the test on an empty table, as the next line reads the first row.
    ASSERT_GT(qvtk::checkCount, 0u);
    EXPECT_EQ(qvtk::checks[0].gate, qvtk::CheckGate::none) << "the first check opens no gate behind it";
    for (size_t i = 0; i < qvtk::checkCount; ++i) {
        const qvtk::Check& check = qvtk::checks[i];
        // Must stop the test on a null name, since the set would build a std::string from it.
        ASSERT_NE(check.name, nullptr);
        EXPECT_TRUE(names.insert(check.name).second) << check.name << " listed twice";
        EXPECT_NE(check.run, nullptr) << check.name;
    }
}

// The report knows a check only by its index in the table: a check process killed inside one
// check fails that check by name, and the checks after it say where the process died.
TEST(QvtkCheckTable, TheReportNamesTheCheckAProcessDiedIn) {
    const long checkPid = 100;
    // The texts below need a check before the dying one and another after it, so the table must
    // have at least three rows: with three, this is 1, with two the last check would be the dying
    // one.
    const size_t dying = qvtk::checkCount / 2;
    qvtk::CheckReport report;
    // Every check before it sends a begin and then a result, where 1 means passed.
    for (size_t i = 0; i < dying; ++i) {
        report.take({checkPid, qvtk::recordBegin, i, 0, ""}, checkPid);
        report.take({checkPid, qvtk::recordResult, i, 1, "fine"}, checkPid);
    }
    // A begin with no result after it is how the report can tell which check was running.
    report.take({checkPid, qvtk::recordBegin, dying, 0, ""}, checkPid);
    report.ending(9 /* killed by SIGKILL */, "", false);
    qvtk::Output out(false);
    // The count of failures: the dying check and all after it. With 10 checks, dying is 5 and
    // checks 5 to 9 make 5.
    EXPECT_EQ(report.write(out, "k.so"), int(qvtk::checkCount - dying));
    const std::string text = out.finish();
    const std::string how = "the keeper crashed (signal 9, Killed)";
    // A result taken before the crash stands.
    EXPECT_NE(text.find("PASS " + std::string(qvtk::checks[0].name) + ": fine\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("FAIL " + std::string(qvtk::checks[dying].name) + ": " + how + " during this check\n"),
        std::string::npos)
        << text;
    // The last row speaks for the checks that never began: they fail too, but name the check that
    // brought the process down instead of taking the blame.
    EXPECT_NE(text.find("FAIL " + std::string(qvtk::checks[qvtk::checkCount - 1].name) + ": not run: " + how +
                        " during \"" + qvtk::checks[dying].name + "\"\n"),
              std::string::npos)
        << text;
}

} // namespace
