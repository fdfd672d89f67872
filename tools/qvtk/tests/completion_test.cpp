// The bash completion (doc/bash-completion/qvtk) against qvtk's own tables: it offers every command
// of the command table, every long option of the help, and skips the value of every option that
// takes one when it counts the positional words.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

std::string completionText() {
    std::ifstream file(QV_QVTK_COMPLETION);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string word; in >> word;) {
        all.push_back(word);
    }
    return all;
}

// The word lists the completion offers (compgen -W '...'): the options' and the commands'.
struct Offered {
    std::vector<std::string> options;
    std::vector<std::string> commands;
};

Offered offered(const std::string& completion) {
    Offered lists;
    const std::regex compgen("compgen -W '([^']*)'");
    for (std::sregex_iterator at(completion.begin(), completion.end(), compgen), end; at != end; ++at) {
        const std::vector<std::string> list = words((*at)[1]);
        if (!list.empty()) {
            (list[0][0] == '-' ? lists.options : lists.commands) = list;
        }
    }
    return lists;
}

// The option spellings of the help ("-n [ --samples ] N"): every one, and those that take a value.
struct HelpOptions {
    std::set<std::string> longNames;
    std::set<std::string> takingValues;
};

HelpOptions helpOptions() {
    const std::string help = qvtk::helpText();
    HelpOptions options;
    const std::regex line(R"(\n  (-\w) \[ (--[\w-]+) \]( \S+)?|\n  (--[\w-]+)( [A-Z]+)?)");
    for (std::sregex_iterator at(help.begin(), help.end(), line), end; at != end; ++at) {
        const std::smatch& m = *at;
        const bool shortForm = m[1].matched;
        const std::string longName = shortForm ? m[2] : m[4];
        options.longNames.insert(longName);
        if (shortForm ? m[3].matched : m[5].matched) {
            options.takingValues.insert(longName);
            if (shortForm) {
                options.takingValues.insert(m[1]);
            }
        }
    }
    return options;
}

// The spellings the positional count skips the next word after: the case pattern before "((i++))".
std::set<std::string> skippedWithValue(const std::string& completion) {
    std::smatch m;
    if (!std::regex_search(completion, m, std::regex(R"(\n\s*([-\w |]+)\)\s*\(\(i\+\+\)\))"))) {
        return {};
    }
    std::set<std::string> names;
    std::string pattern = m[1];
    for (char& c : pattern) {
        c = c == '|' ? ' ' : c;
    }
    for (const std::string& word : words(pattern)) {
        names.insert(word);
    }
    return names;
}

TEST(QvtkCompletion, OffersEveryCommandOfTheTableInItsOrder) {
    std::vector<std::string> table;
    for (size_t i = 0; i < qvtk::commandCount; ++i) {
        table.push_back(qvtk::commands[i].name);
    }
    EXPECT_EQ(offered(completionText()).commands, table);
}

TEST(QvtkCompletion, OffersEveryLongOptionOfTheHelp) {
    const HelpOptions help = helpOptions();
    ASSERT_TRUE(help.longNames.count("--config-json"));
    const std::vector<std::string> options = offered(completionText()).options;
    const std::set<std::string> completed(options.begin(), options.end());
    for (const std::string& name : help.longNames) {
        EXPECT_TRUE(completed.count(name)) << name;
    }
    for (const std::string& name : completed) {
        EXPECT_TRUE(help.longNames.count(name) || help.takingValues.count(name)) << name << " is no option";
    }
}

TEST(QvtkCompletion, CountsThePositionalWordsWithoutTheValuesOfOptions) {
    const HelpOptions help = helpOptions();
    ASSERT_TRUE(help.takingValues.count("-n"));
    EXPECT_EQ(skippedWithValue(completionText()), help.takingValues);
}

} // namespace
