/*
 * Turns the command line into an Options record and produces the help text, both driven by the
 * commands table. parseCommandLine first rewrites negative numbers so that they pass as values,
 * lets Boost.Program_options split the arguments, and then checks them against the row of the
 * chosen command. Option values are declared as plain strings, so ranges and messages are decided
 * here and not by the library. Usage errors leave as a Failure with exitUsage, and only a request
 * for help returns normally without a command to run.
 */
#include "command_line.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <sstream>
#include <vector>

#include <boost/program_options.hpp>

#include "check.h"
#include "failure.h"
#include "follow.h"
#include "verify.h"

namespace qvtk {

// One row per command, read by the lookup, the usage text and the checks of parseCommandLine; the
// row order is the order shown to the user. The flag after the option bits marks commands that
// write the clock on every run. It is false for freq and step, whose need for --yes or --dry-run
// hangs on the value instead: freq without PPB only reads. The first help text may be null only
// where a value is required, the second only where none is taken, because usage() reads the
// others.
const Command commands[] = {
    {"info",
     {CommandValue::none},
     0,
     false,
     0,
     true,
     &runInfo,
     "file, name, version, exports, limits, seeded flag, correction",
     nullptr},
    {"time",
     {CommandValue::none},
     optionSamples | optionInterval | optionGetTime,
     false,
     0,
     true,
     &runTime,
     "the keeper's time and its offset from CLOCK_REALTIME (-n, --interval, --get-time)",
     nullptr},
    {"freq",
     {CommandValue::optional, "PPB", nullptr, INT32_MIN, INT32_MAX},
     optionYes,
     false,
     0,
     true,
     &runFreq,
     "the correction in force, in ns per second (ppb)",
     "sets the correction: WRITES THE CLOCK (needs --yes or --dry-run)"},
    {"step",
     {CommandValue::required, "NS", "the offset", INT64_MIN, INT64_MAX},
     optionYes,
     false,
     0,
     true,
     &runStep,
     nullptr,
     "steps the clock by NS nanoseconds: WRITES THE CLOCK (needs --yes or --dry-run)"},
    // check loads the keeper in a child process of its own, which captures its standard output.
    {"check",
     {CommandValue::none},
     0,
     false,
     0,
     false,
     &runCheck,
     "conformance check against the plug-in contract (never writes a clock)",
     nullptr},
    {"verify",
     {CommandValue::none},
     optionSamples | optionInterval | optionYes | optionRateTolerance | optionStepTolerance,
     true,
     0.1,
     true,
     &runVerify,
     "slews and steps the clock and measures what it did against\n"
     "CLOCK_MONOTONIC_RAW, then restores it: WRITES THE CLOCK (needs --yes or --dry-run)",
     nullptr},
    {"follow",
     {CommandValue::none},
     optionYes | optionFollow,
     true,
     0,
     true,
     &runFollow,
     "steers the clock to follow --reference REF with phc2sys's PI servo and reports\n"
     "the lock and the offsets, then restores it: WRITES THE CLOCK (needs --yes or --dry-run)",
     nullptr},
};
const size_t commandCount = std::size(commands);

// The match is exact, with no abbreviations. The result points into the static table, so it stays
// valid and is not to be freed; null means no such command.
const Command* findCommand(const std::string& name) {
    for (const Command& command : commands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

namespace {

namespace po = boost::program_options;

// The options of some commands only, in the order a command line is checked for them.
struct ScopedOption {
    // The bit that a command's options mask must contain for the named option to be accepted.
    CommandOption bit;
    const char* name;
};
// Several names may share one bit, as follow's do, and several commands may carry the same bit.
// Options missing from this table, such as json, dry-run and config, are accepted with every
// command, so a new option meant for some commands only needs a row here. The first row that fails
// is the one reported: info with both --kp and --yes complains about --yes.
constexpr ScopedOption scopedOptions[] = {
    {optionSamples, "samples"},
    {optionInterval, "interval"},
    {optionYes, "yes"},
    {optionRateTolerance, "rate-tolerance"},
    {optionStepTolerance, "step-tolerance"},
    {optionGetTime, "get-time"},
    {optionFollow, "reference"},
    {optionFollow, "reference-config"},
    {optionFollow, "reference-config-json"},
    {optionFollow, "updates"},
    {optionFollow, "duration"},
    {optionFollow, "rate"},
    {optionFollow, "kp"},
    {optionFollow, "ki"},
    {optionFollow, "step-threshold"},
    {optionFollow, "first-step-threshold"},
    {optionFollow, "lock-threshold"},
    {optionFollow, "lock-updates"},
    {optionFollow, "offset"},
};

const char* const usageHead =
    "Usage: qvtk [options] COMMAND KEEPER [VALUE]\n"
    "Loads a time keeper plug-in as qvkrmd does and drives it. KEEPER is a path, or a bare name\n"
    "(sysclock, nicclock) looked up in the service's time keepers directory.\n"
    "\n"
    "Commands:\n";

const char* const usageTail =
    "\n"
    "Exit status: 0 success, 1 a keeper call failed, 2 usage error, 3 the keeper could not be\n"
    "loaded or breaks the contract, 4 verify measured a figure outside its tolerance or follow\n"
    "did not lock, 5 the output could not be written, 6 verify or follow could not put a clock\n"
    "back as it found it, 7 verify or follow could not take a clock (another qvtk holds it),\n"
    "128+N verify or follow ended by signal N.\n";

// A usage line: the synopsis in a column of its own, the text continued below it.
std::string usageLine(const std::string& synopsis, const char* text) {
    // Counted after the two leading spaces, so the text starts at column 21, counted from 0.
    // "follow KEEPER" has 13 characters and gets 6 spaces; a synopsis of 19 or more still gets
    // one, so it never runs into its text.
    constexpr size_t synopsisColumn = 19;
    const std::string indent(2 + synopsisColumn, ' ');
    std::string line =
        "  " + synopsis +
        std::string(synopsis.size() < synopsisColumn ? synopsisColumn - synopsis.size() : 1, ' ');
    // Copied character by character so that the indent can follow each line break, which puts the
    // second line of a help text such as verify's under its first.
    for (const char* at = text; *at; ++at) {
        line += *at;
        if (*at == '\n') {
            line += indent;
        }
    }
    return line + "\n";
}

std::string usage() {
    std::string text = usageHead;
    for (const Command& command : commands) {
        const std::string synopsis = command.name + std::string(" KEEPER");
        // The two conditions overlap for an optional value: freq gets one line without PPB and one
        // with it, step only the line with NS, and the remaining commands only the line without a
        // value.
        if (command.value.presence != CommandValue::required) {
            text += usageLine(synopsis, command.help);
        }
        if (command.value.presence != CommandValue::none) {
            text += usageLine(synopsis + " " + command.value.name, command.helpWithValue);
        }
    }
    return text + usageTail;
}

std::string commandNames() {
    std::string names;
    for (const Command& command : commands) {
        names += (names.empty() ? "" : ", ") + std::string(command.name);
    }
    return names;
}

// Parses a whole decimal argument or throws a usage error that names the option and its range.
long long parseInteger(const std::string& text, long long min, long long max, const char* what) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number. The check matters for step: 9223372036854775808 comes back
    // as INT64_MAX, which lies within step's range.
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(text.c_str(), &end, 10);
    // The end test refuses "12x" and "0x10". Leading blanks need the separate search, because
    // strtoll skips them and " 5" would pass.
    if (text.empty() || *end != '\0' || errno == ERANGE || value < min || value > max ||
        text.find_first_of(" \t\n") != std::string::npos) {
        throw Failure(exitUsage, std::string(what) + " must be an integer from " + std::to_string(min) +
                                     " to " + std::to_string(max) + ", not \"" + text + "\"");
    }
    return value;
}

// A configuration is a small JSON object; anything larger is a mistake (a device, a log file).
constexpr size_t maxConfigSize = 1 << 20;

std::string readConfig(const std::string& file) {
    const bool standardInput = file == "-";
    const std::string source = standardInput ? "standard input" : "file " + file;
    const int fd = standardInput ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Ends the function by throwing, which the code after each call relies on. It closes the
    // descriptor only if this function opened it; standard input is left open.
    auto fail = [&](const std::string& why) {
        const int error = errno;
        if (!standardInput && fd >= 0) {
            close(fd);
        }
        errno = error;
        throw Failure(exitUsage, "cannot read the configuration from " + source + ": " + why);
    };
    if (fd < 0) {
        fail(strerror(errno));
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // A signal that interrupts the read before any data arrived is no error, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(strerror(errno));
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, size_t(n));
        // Checked after each chunk, so an endless source such as /dev/zero stops soon after the
        // limit instead of filling memory. Exactly 1048576 bytes still pass.
        if (text.size() > maxConfigSize) {
            fail("it is larger than 1 MiB");
        }
    }
    if (!standardInput) {
        close(fd);
    }
    return text;
}

// The defaults quoted in these descriptions are text only. Nothing here sets them: an option that
// is not given leaves its FollowOptions field as it was initialised, so a default changed there
// has to be changed in the text too.
void addFollowOptions(po::options_description& options) {
    auto text = [](const char* name) { return po::value<std::string>()->value_name(name); };
    options.add_options()(
        "reference", text("REF"),
        "follow: the clock to follow: CLOCK_REALTIME, a PTP device (/dev/ptp0) or a keeper")(
        "reference-config", text("FILE"), "follow: the reference keeper's configuration JSON from FILE")(
        "reference-config-json", text("TEXT"), "follow: the reference keeper's configuration JSON")(
        "updates", text("N"), "follow: updates to run (default 60)")(
        "duration", text("SECONDS"), "follow: seconds to run instead (updates = SECONDS x rate)")(
        "rate", text("HZ"), "follow: updates per second (default 1, as phc2sys -R)")(
        "kp", text("KP"), "follow: proportional constant, ppb per ns (default 0.7, as phc2sys -P)")(
        "ki", text("KI"), "follow: integral constant, ppb per ns and second (default 0.3, as phc2sys -I)")(
        "step-threshold", text("NS"), "follow: step when locked beyond NS (default 0: never, as phc2sys -S)")(
        "first-step-threshold", text("NS"),
        "follow: step at the start beyond NS (default 20000, as phc2sys -F; 0: never)")(
        "lock-threshold", text("NS"), "follow: offsets within NS count towards a lock (default 1000)")(
        "lock-updates", text("N"),
        "follow: offsets in a row within the threshold that make a lock (default 10)")(
        "offset", text("NS"),
        "follow: where the clock is to stand from the reference (default 0, as phc2sys -O)");
}

// The visible options have a description; the positional arguments are options without one.
po::options_description optionsDescription() {
    // The numbers are the line length of the help and the least width kept for descriptions. The
    // entries without a description can also be spelled out as options, which valuesMarked depends
    // on when it writes "--value=".
    po::options_description options("Options", 100, 50);
    auto text = [](const char* name) { return po::value<std::string>()->value_name(name); };
    options.add_options()("help,h", "print this help")("json", "one JSON document on standard output")(
        "dry-run",
        "record every clock-writing call of the keeper and answer it as a success; no clock is written")(
        "yes", "really write the clock (freq PPB, step NS, verify, follow)")(
        "config", text("FILE"), "the keeper's configuration JSON from FILE (- for standard input)")(
        "config-json", text("TEXT"), "the keeper's configuration JSON")(
        "samples,n", text("N"),
        "samples taken by time (default 1); reads at each end of a verify measurement (default 16)")(
        "interval", text("SECONDS"),
        "pause between samples of time (default 0); verify's measuring interval (default 2)")(
        "rate-tolerance", text("PPB"), "verify: largest accepted rate error (default 500)")(
        "step-tolerance", text("NS"), "verify: largest accepted step landing error (default 100000)")(
        "get-time", "time: read qvkrmtk_getTime between qvtk's own reads of CLOCK_REALTIME, also where the "
                    "keeper has a cross-timestamped read")("command", po::value<std::string>(), "")(
        "keeper", po::value<std::string>(), "")("value", po::value<std::string>(),
                                                "")("extra", po::value<std::vector<std::string>>(), "");
    addFollowOptions(options);
    return options;
}

// The spellings ("-n", "--samples") of the visible options that take a value.
std::vector<std::string> optionsTakingValues(const po::options_description& all) {
    std::vector<std::string> names;
    for (const auto& option : all.options()) {
        // Leaves out the positional arguments, which have no description, and the plain switches,
        // which take no tokens: a number after --json is not json's.
        if (option->description().empty() || option->semantic()->max_tokens() == 0) {
            continue;
        }
        names.push_back("--" + option->long_name());
        const std::string shortName =
            option->canonical_display_name(po::command_line_style::allow_dash_for_short);
        // An option without a short name yields its long name here. The length alone would not
        // tell them apart, as "kp" and "ki" also have two characters; the dash does.
        if (shortName.size() == 2 && shortName[0] == '-') {
            names.push_back(shortName);
        }
    }
    return names;
}

// A negative PPB or NS ("-250000") is a value, not a short option; options that take a value
// keep theirs.
std::vector<std::string> valuesMarked(int argc, char** argv, const po::options_description& all) {
    // Without this step the parser would read the -2 of "-250000" as a short option. "freq KEEPER
    // -250000" becomes "--value=-250000", while in "--offset -500" the number stays as it is,
    // since the argument before it takes a value.
    const std::vector<std::string> takingValues = optionsTakingValues(all);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // The first argument has only the program's name before it, which must not count as an
        // option.
        const std::string previous = i > 1 ? argv[i - 1] : "";
        bool takesValue = false;
        // Compared with the whole spelling, so "--offset=5" does not match: it already holds its
        // value, and a negative number after it is marked.
        for (const std::string& name : takingValues) {
            takesValue = takesValue || previous == name;
        }
        // A digit must follow the dash, so "-n" and "--yes" pass unchanged. The cast is needed
        // because isdigit is undefined for negative char values.
        if (argument.size() > 1 && argument[0] == '-' && isdigit(static_cast<unsigned char>(argument[1])) &&
            !takesValue) {
            arguments.push_back("--value=" + argument);
        } else {
            arguments.push_back(argument);
        }
    }
    return arguments;
}

double parseDecimal(const std::string& text, double min, double max, const char* what) {
    char* end = nullptr;
    const double value = strtod(text.c_str(), &end);
    // isfinite does work the range cannot: strtod accepts "nan", and every comparison with it is
    // false, so it would slip through both bounds. An overflowing number becomes infinite and is
    // refused here too, without a look at errno.
    if (text.empty() || *end != '\0' || !isfinite(value) || value < min || value > max) {
        char range[96];
        snprintf(range, sizeof range, " must be a number from %g to %g, not \"", min, max);
        throw Failure(exitUsage, what + std::string(range) + text + "\"");
    }
    return value;
}

// follow's own options, into o.follow.
void parseFollowOptions(const po::variables_map& arguments, Options& o) {
    // Runs for follow only, after the general checks. Each field is written only when its option
    // was given.
    FollowOptions& f = o.follow;
    auto given = [&](const char* name) { return arguments.count(name) != 0; };
    auto textOf = [&](const char* name) { return arguments[name].as<std::string>(); };
    if (!given("reference")) {
        throw Failure(exitUsage, "follow needs --reference REF: CLOCK_REALTIME, a PTP device or a keeper");
    }
    f.reference = textOf("reference");
    if (given("reference-config") && given("reference-config-json")) {
        throw Failure(exitUsage, "--reference-config and --reference-config-json exclude each other");
    }
    if (given("reference-config")) {
        f.referenceConfig = readConfig(textOf("reference-config"));
    } else if (given("reference-config-json")) {
        f.referenceConfig = textOf("reference-config-json");
    }
    if (given("updates") && given("duration")) {
        throw Failure(exitUsage, "--updates and --duration exclude each other");
    }
    if (given("updates")) {
        f.updates = long(parseInteger(textOf("updates"), 1, 10000000, "--updates"));
    }
    if (given("duration")) {
        // Kept in seconds and not multiplied by the rate here, so --duration and --rate may come
        // in either order.
        f.duration = parseDecimal(textOf("duration"), 0.001, 1e7, "--duration");
    }
    if (given("rate")) {
        f.rate = parseDecimal(textOf("rate"), 0.001, 1000, "--rate");
    }
    if (given("kp")) {
        f.kp = parseDecimal(textOf("kp"), 0, 1000, "--kp");
    }
    if (given("ki")) {
        f.ki = parseDecimal(textOf("ki"), 0, 1000, "--ki");
    }
    // 10^18 ns is about 31.7 years. It is well below the int64_t limit of about 9.2 x 10^18, so
    // such a value can be negated or added to another without overflow.
    constexpr long long maxNs = 1000000000000000000;
    if (given("step-threshold")) {
        f.stepThreshold = parseInteger(textOf("step-threshold"), 0, maxNs, "--step-threshold");
    }
    if (given("first-step-threshold")) {
        f.firstStepThreshold =
            parseInteger(textOf("first-step-threshold"), 0, maxNs, "--first-step-threshold");
    }
    if (given("lock-threshold")) {
        f.lockThreshold = parseInteger(textOf("lock-threshold"), 0, maxNs, "--lock-threshold");
    }
    if (given("lock-updates")) {
        f.lockUpdates = long(parseInteger(textOf("lock-updates"), 1, 10000000, "--lock-updates"));
    }
    if (given("offset")) {
        f.offset = parseInteger(textOf("offset"), -maxNs, maxNs, "--offset");
    }
}

// %g drops trailing zeros, so verify's least interval reads "0.1" in the message where
// std::to_string would give "0.100000".
std::string intervalText(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%g", seconds);
    return text;
}

} // namespace

std::string helpText() {
    std::ostringstream help;
    // Printing a description lists every option in it, so the described ones are gathered into a
    // second one; otherwise --command, --keeper, --value and --extra would show up in the help.
    po::options_description visible("Options", 100, 50);
    const po::options_description all = optionsDescription();
    for (const auto& option : all.options()) {
        if (!option->description().empty()) {
            visible.add(option);
        }
    }
    help << usage() << "\n" << visible << "\n";
    return help.str();
}

// Returns false for --help, before *options is touched, and true once the command line is
// accepted. It throws Failure on a usage error, and *options may then be partly filled.
bool parseCommandLine(int argc, char** argv, Options* options) {
    const po::options_description all = optionsDescription();
    po::positional_options_description positional;
    // The first three plain arguments each have a name; -1 lets extra take any number more.
    // Collecting them makes it possible to name the first surplus argument in the message.
    positional.add("command", 1).add("keeper", 1).add("value", 1).add("extra", -1);
    po::variables_map arguments;
    try {
        // Unknown options, missing values and an option given twice all surface as po::error and
        // become usage errors below.
        po::store(
            po::command_line_parser(valuesMarked(argc, argv, all)).options(all).positional(positional).run(),
            arguments);
        po::notify(arguments);
    } catch (const po::error& error) {
        throw Failure(exitUsage, error.what());
    }
    // Asked before the command and keeper are required, so that "qvtk --help" works alone.
    if (arguments.count("help")) {
        return false;
    }
    if (!arguments.count("command") || !arguments.count("keeper")) {
        throw Failure(exitUsage, "a command and a keeper are needed (qvtk --help)");
    }
    Options& o = *options;
    o.command = arguments["command"].as<std::string>();
    o.keeper = arguments["keeper"].as<std::string>();
    o.json = arguments.count("json");
    o.dryRun = arguments.count("dry-run");
    o.yes = arguments.count("yes");
    o.getTime = arguments.count("get-time");
    if (arguments.count("extra")) {
        throw Failure(exitUsage,
                      "unexpected argument \"" + arguments["extra"].as<std::vector<std::string>>()[0] + "\"");
    }
    const Command* command = findCommand(o.command);
    if (!command) {
        throw Failure(exitUsage, "unknown command \"" + o.command + "\" (" + commandNames() + ")");
    }
    if (o.dryRun && o.yes) {
        throw Failure(exitUsage, "--dry-run and --yes exclude each other");
    }
    if (arguments.count("config") && arguments.count("config-json")) {
        throw Failure(exitUsage, "--config and --config-json exclude each other");
    }
    // Runs before the test for --yes below, so a misplaced option is reported first: "verify
    // KEEPER --kp 1" hears that --kp does not apply, not that --yes is missing.
    for (const ScopedOption& option : scopedOptions) {
        if (arguments.count(option.name) && !(command->options & option.bit)) {
            throw Failure(exitUsage, std::string("--") + option.name + " does not apply to " + o.command);
        }
    }
    if (command->writesClock && !o.yes && !o.dryRun) {
        throw Failure(exitUsage,
                      o.command +
                          " writes the clock; give --yes to do it or --dry-run to see what it would do");
    }
    if (arguments.count("value")) {
        const std::string value = arguments["value"].as<std::string>();
        if (command->value.presence == CommandValue::none) {
            throw Failure(exitUsage, "unexpected argument \"" + value + "\" after " + o.command);
        }
        o.value = parseInteger(value, command->value.min, command->value.max, command->value.name);
        // Giving a value is what makes freq and step write, whatever the number: "freq KEEPER 0"
        // sets a correction of zero and needs consent as well. The range was checked just before,
        // so a bad number is reported ahead of missing consent.
        if (!o.yes && !o.dryRun) {
            throw Failure(exitUsage, o.command + " " + value +
                                         " writes the clock; give --yes to do it or --dry-run to see what it "
                                         "would do");
        }
    }
    // The message uses value.what, which freq's row leaves null because its value is optional. A
    // row that requires a value has to fill it in, as step's does.
    if (command->value.presence == CommandValue::required && !o.value) {
        throw Failure(exitUsage,
                      o.command + " needs " + command->value.what + " " + std::string(command->value.name));
    }
    if (arguments.count("samples")) {
        o.samples = long(parseInteger(arguments["samples"].as<std::string>(), 1, 10000000, "-n"));
        // Recorded apart from the number, so a command can tell an explicit count from none: the
        // help gives time a default of 1 and verify one of 16.
        o.samplesGiven = true;
    }
    if (arguments.count("interval")) {
        const std::string text = arguments["interval"].as<std::string>();
        char* end = nullptr;
        o.interval = strtod(text.c_str(), &end);
        // The lower bound comes from the command's row: 0 is accepted for time, while verify needs
        // at least 0.1.
        const double least = command->leastInterval;
        if (text.empty() || *end != '\0' || !isfinite(o.interval) || o.interval < least ||
            o.interval > 3600) {
            throw Failure(exitUsage, "--interval must be a number of seconds from " + intervalText(least) +
                                         " to 3600, not \"" + text + "\"");
        }
        o.intervalGiven = true;
    }
    if (arguments.count("rate-tolerance")) {
        const std::string text = arguments["rate-tolerance"].as<std::string>();
        char* end = nullptr;
        const double tolerance = strtod(text.c_str(), &end);
        // 1e9 ppb is a rate error of one second per second.
        if (text.empty() || *end != '\0' || !isfinite(tolerance) || tolerance < 0 || tolerance > 1e9) {
            throw Failure(exitUsage,
                          "--rate-tolerance must be a number of ppb from 0 to 1e9, not \"" + text + "\"");
        }
        o.rateTolerance = tolerance;
    }
    if (arguments.count("step-tolerance")) {
        o.stepTolerance =
            parseInteger(arguments["step-tolerance"].as<std::string>(), 0, 1000000000000, "--step-tolerance");
    }
    // The file or standard input is read only after the checks above, so a command line they
    // refuse fails at once instead of waiting for input.
    if (arguments.count("config")) {
        o.config = readConfig(arguments["config"].as<std::string>());
    } else if (arguments.count("config-json")) {
        o.config = arguments["config-json"].as<std::string>();
    }
    if (command->options & optionFollow) {
        parseFollowOptions(arguments, o);
    }
    return true;
}

} // namespace qvtk
