// The command table: every row complete, and what is read from it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "command_line.h"
#include "failure.h"

namespace {

TEST(QvtkCommandTable, EveryCommandHasAFunctionAndAHelpLineForEachFormItTakes) {
    std::set<std::string> names;
    for (size_t i = 0; i < qvtk::commandCount; ++i) {
        const qvtk::Command& command = qvtk::commands[i];
        SCOPED_TRACE(command.name);
        EXPECT_TRUE(names.insert(command.name).second) << "listed twice";
        EXPECT_NE(command.run, nullptr);
        const bool withoutValue = command.value.presence != qvtk::CommandValue::required;
        const bool withValue = command.value.presence != qvtk::CommandValue::none;
        EXPECT_EQ(command.help != nullptr, withoutValue);
        EXPECT_EQ(command.helpWithValue != nullptr, withValue);
        if (withValue) {
            ASSERT_NE(command.value.name, nullptr);
            EXPECT_LT(command.value.min, command.value.max);
        }
        if (command.value.presence == qvtk::CommandValue::required) {
            EXPECT_NE(command.value.what, nullptr);
        }
        EXPECT_EQ(qvtk::findCommand(command.name), &command);
    }
    EXPECT_EQ(qvtk::findCommand("inf"), nullptr);
}

TEST(QvtkCommandTable, HelpListsEveryFormOfEveryCommandInTableOrder) {
    const std::string help = qvtk::helpText();
    size_t at = help.find("Commands:\n");
    ASSERT_NE(at, std::string::npos);
    for (size_t i = 0; i < qvtk::commandCount; ++i) {
        const qvtk::Command& command = qvtk::commands[i];
        const std::string synopsis = "\n  " + std::string(command.name) + " KEEPER";
        if (command.help) {
            at = help.find(synopsis + " ", at);
            EXPECT_NE(at, std::string::npos) << command.name;
        }
        if (command.helpWithValue) {
            at = help.find(synopsis + " " + command.value.name + " ", at);
            EXPECT_NE(at, std::string::npos) << command.name << " " << command.value.name;
        }
        ASSERT_NE(at, std::string::npos);
    }
    EXPECT_LT(at, help.find("\nExit status:"));
}

// Every command line below names an option or VALUE where the row says it does not belong.
TEST(QvtkCommandTable, ACommandLineIsCheckedAgainstTheCommandsRow) {
    struct Case {
        std::vector<const char*> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"bogus", "k"}, "unknown command \"bogus\" (info, time, freq, step, check, verify)"},
        {{"info", "k", "--yes", "-n", "3"}, "--samples does not apply to info"},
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
        std::vector<char*> argv = {const_cast<char*>("qvtk")};
        for (const char* argument : c.arguments) {
            argv.push_back(const_cast<char*>(argument));
        }
        qvtk::Options options;
        try {
            qvtk::parseCommandLine(int(argv.size()), argv.data(), &options);
            ADD_FAILURE() << "accepted, expected: " << c.message;
        } catch (const qvtk::Failure& failure) {
            EXPECT_EQ(failure.status(), qvtk::exitUsage);
            EXPECT_STREQ(failure.what(), c.message);
        }
    }
}

} // namespace
