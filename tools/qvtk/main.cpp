// qvtk: loads a time keeper the way the daemon does, drives it and checks it against the
// plug-in contract.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "check.h"
#include "commands.h"
#include "failure.h"
#include "keeper.h"
#include "output.h"
#include "qverr/codes.h"
#include "qverr/component.h"
#include "qvsysq/load_time.h"
#include "stdout_capture.h"
#include "verify.h"

QVERR_DEFINE_COMPONENT("qvtk");

namespace {

// The standard-directory table is built while the program loads, before main, as in every
// deliverable of the kit.
struct TableAtLoad {
    TableAtLoad() { qvsysq::buildTableAtLoad(); }
} tableAtLoad;

namespace po = boost::program_options;
using qvtk::Failure;

const char* const usage =
    "Usage: qvtk [options] COMMAND KEEPER [VALUE]\n"
    "Loads a time keeper plug-in as qvkrmd does and drives it. KEEPER is a path, or a bare name\n"
    "(sysclock, nicclock) looked up in the service's time keepers directory.\n"
    "\n"
    "Commands:\n"
    "  info KEEPER        file, name, version, exports, limits, seeded flag, correction\n"
    "  time KEEPER        the keeper's time and its offset from CLOCK_REALTIME (-n, --interval)\n"
    "  freq KEEPER        the correction in force, in ns per second (ppb)\n"
    "  freq KEEPER PPB    sets the correction: WRITES THE CLOCK (needs --yes or --dry-run)\n"
    "  step KEEPER NS     steps the clock by NS nanoseconds: WRITES THE CLOCK (needs --yes or --dry-run)\n"
    "  check KEEPER       conformance check against the plug-in contract (never writes a clock)\n"
    "  verify KEEPER      slews and steps the clock and measures what it did against\n"
    "                     CLOCK_MONOTONIC_RAW, then restores it: WRITES THE CLOCK (needs --yes or "
    "--dry-run)\n"
    "\n"
    "Exit status: 0 success, 1 a keeper call failed, 2 usage error, 3 the keeper could not be\n"
    "loaded or breaks the contract, 4 verify measured a figure outside its tolerance.\n";

long long parseInteger(const std::string& text, long long min, long long max, const char* what) {
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < min || value > max ||
        text.find_first_of(" \t\n") != std::string::npos) {
        throw Failure(qvtk::exitUsage, std::string(what) + " must be an integer from " + std::to_string(min) +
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
    auto fail = [&](const std::string& why) {
        const int error = errno;
        if (!standardInput && fd >= 0) {
            close(fd);
        }
        errno = error;
        throw Failure(qvtk::exitUsage, "cannot read the configuration from " + source + ": " + why);
    };
    if (fd < 0) {
        fail(strerror(errno));
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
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
        if (text.size() > maxConfigSize) {
            fail("it is larger than 1 MiB");
        }
    }
    if (!standardInput) {
        close(fd);
    }
    return text;
}

po::options_description optionsDescription() {
    po::options_description options("Options", 100, 50);
    auto text = [](const char* name) { return po::value<std::string>()->value_name(name); };
    options.add_options()("help,h", "print this help")("json", "one JSON document on standard output")(
        "dry-run",
        "record every clock-writing call of the keeper and answer it as a success; no clock is written")(
        "yes", "really write the clock (freq PPB, step NS, verify)")(
        "config", text("FILE"), "the keeper's configuration JSON from FILE (- for standard input)")(
        "config-json", text("TEXT"), "the keeper's configuration JSON")(
        "samples,n", text("N"),
        "samples taken by time (default 1); reads at each end of a verify measurement (default 16)")(
        "interval", text("SECONDS"),
        "pause between samples of time (default 0); verify's measuring interval (default 2)")(
        "rate-tolerance", text("PPB"), "verify: largest accepted rate error (default 500)")(
        "step-tolerance", text("NS"), "verify: largest accepted step landing error (default 100000)")(
        "command", po::value<std::string>(), "")("keeper", po::value<std::string>(), "")(
        "value", po::value<std::string>(), "")("extra", po::value<std::vector<std::string>>(), "");
    return options;
}

std::string helpText() {
    std::ostringstream help;
    po::options_description visible("Options", 100, 50);
    const po::options_description all = optionsDescription();
    for (const auto& option : all.options()) {
        if (!option->description().empty()) {
            visible.add(option);
        }
    }
    help << usage << "\n" << visible << "\n";
    return help.str();
}

bool onlyFor(const po::variables_map& arguments, const char* option, const std::string& command,
             std::initializer_list<const char*> commands) {
    if (!arguments.count(option)) {
        return true;
    }
    for (const char* allowed : commands) {
        if (command == allowed) {
            return true;
        }
    }
    throw Failure(qvtk::exitUsage, std::string("--") + option + " does not apply to " + command);
}

// A negative PPB or NS ("-250000") is a value, not a short option; options that take a value
// keep theirs.
std::vector<std::string> valuesMarked(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::string previous = i > 1 ? argv[i - 1] : "";
        const bool takesValue = previous == "-n" || previous == "--samples" || previous == "--interval" ||
                                previous == "--config" || previous == "--config-json" ||
                                previous == "--rate-tolerance" || previous == "--step-tolerance";
        if (argument.size() > 1 && argument[0] == '-' && isdigit(static_cast<unsigned char>(argument[1])) &&
            !takesValue) {
            arguments.push_back("--value=" + argument);
        } else {
            arguments.push_back(argument);
        }
    }
    return arguments;
}

// Reads the command line; false when only the help was asked for.
bool parse(int argc, char** argv, qvtk::Options* options) {
    po::positional_options_description positional;
    positional.add("command", 1).add("keeper", 1).add("value", 1).add("extra", -1);
    po::variables_map arguments;
    try {
        po::store(po::command_line_parser(valuesMarked(argc, argv))
                      .options(optionsDescription())
                      .positional(positional)
                      .run(),
                  arguments);
        po::notify(arguments);
    } catch (const po::error& error) {
        throw Failure(qvtk::exitUsage, error.what());
    }
    if (arguments.count("help")) {
        return false;
    }
    if (!arguments.count("command") || !arguments.count("keeper")) {
        throw Failure(qvtk::exitUsage, "a command and a keeper are needed (qvtk --help)");
    }
    qvtk::Options& o = *options;
    o.command = arguments["command"].as<std::string>();
    o.keeper = arguments["keeper"].as<std::string>();
    o.json = arguments.count("json");
    o.dryRun = arguments.count("dry-run");
    o.yes = arguments.count("yes");
    if (arguments.count("extra")) {
        throw Failure(qvtk::exitUsage,
                      "unexpected argument \"" + arguments["extra"].as<std::vector<std::string>>()[0] + "\"");
    }
    if (o.command != "info" && o.command != "time" && o.command != "freq" && o.command != "step" &&
        o.command != "check" && o.command != "verify") {
        throw Failure(qvtk::exitUsage,
                      "unknown command \"" + o.command + "\" (info, time, freq, step, check, verify)");
    }
    if (o.dryRun && o.yes) {
        throw Failure(qvtk::exitUsage, "--dry-run and --yes exclude each other");
    }
    if (arguments.count("config") && arguments.count("config-json")) {
        throw Failure(qvtk::exitUsage, "--config and --config-json exclude each other");
    }
    onlyFor(arguments, "samples", o.command, {"time", "verify"});
    onlyFor(arguments, "interval", o.command, {"time", "verify"});
    onlyFor(arguments, "yes", o.command, {"freq", "step", "verify"});
    onlyFor(arguments, "rate-tolerance", o.command, {"verify"});
    onlyFor(arguments, "step-tolerance", o.command, {"verify"});
    if (o.command == "verify" && !o.yes && !o.dryRun) {
        throw Failure(qvtk::exitUsage,
                      "verify writes the clock; give --yes to do it or --dry-run to see what it would do");
    }
    if (arguments.count("value")) {
        const std::string value = arguments["value"].as<std::string>();
        if (o.command != "freq" && o.command != "step") {
            throw Failure(qvtk::exitUsage, "unexpected argument \"" + value + "\" after " + o.command);
        }
        o.value = o.command == "freq" ? parseInteger(value, INT32_MIN, INT32_MAX, "PPB")
                                      : parseInteger(value, INT64_MIN, INT64_MAX, "NS");
        if (!o.yes && !o.dryRun) {
            throw Failure(qvtk::exitUsage,
                          o.command + " " + value +
                              " writes the clock; give --yes to do it or --dry-run to see what it would do");
        }
    }
    if (o.command == "step" && !o.value) {
        throw Failure(qvtk::exitUsage, "step needs the offset NS");
    }
    if (arguments.count("samples")) {
        o.samples = long(parseInteger(arguments["samples"].as<std::string>(), 1, 10000000, "-n"));
        o.samplesGiven = true;
    }
    if (arguments.count("interval")) {
        const std::string text = arguments["interval"].as<std::string>();
        char* end = nullptr;
        o.interval = strtod(text.c_str(), &end);
        const double least = o.command == "verify" ? 0.1 : 0;
        if (text.empty() || *end != '\0' || !isfinite(o.interval) || o.interval < least ||
            o.interval > 3600) {
            throw Failure(qvtk::exitUsage, "--interval must be a number of seconds from " +
                                               std::string(least > 0 ? "0.1" : "0") + " to 3600, not \"" +
                                               text + "\"");
        }
        o.intervalGiven = true;
    }
    if (arguments.count("rate-tolerance")) {
        const std::string text = arguments["rate-tolerance"].as<std::string>();
        char* end = nullptr;
        const double tolerance = strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !isfinite(tolerance) || tolerance < 0 || tolerance > 1e9) {
            throw Failure(qvtk::exitUsage,
                          "--rate-tolerance must be a number of ppb from 0 to 1e9, not \"" + text + "\"");
        }
        o.rateTolerance = tolerance;
    }
    if (arguments.count("step-tolerance")) {
        o.stepTolerance =
            parseInteger(arguments["step-tolerance"].as<std::string>(), 0, 1000000000000, "--step-tolerance");
    }
    if (arguments.count("config")) {
        o.config = readConfig(arguments["config"].as<std::string>());
    } else if (arguments.count("config-json")) {
        o.config = arguments["config-json"].as<std::string>();
    }
    return true;
}

void writeFailure(const Failure& failure, qvtk::Output& out) {
    if (out.json()) {
        out.beginObject("error");
        out.text("message", failure.what());
        if (failure.hasCode()) {
            out.number("code", failure.code());
            const char* name = qverr_codeName(failure.code());
            name ? out.text("name", name) : out.null("name");
            failure.errorData().empty() ? out.null("data") : out.document("data", failure.errorData());
        }
        out.end();
        return;
    }
    std::string text = "qvtk: " + std::string(failure.what()) + "\n";
    if (failure.hasCode()) {
        const char* name = qverr_codeName(failure.code());
        text += "  code: " + std::to_string(failure.code()) + " (" + (name ? name : "unknown code") + ")\n";
        if (!failure.errorData().empty()) {
            text += "  error data: " + qvtk::prettyJson(failure.errorData(), 2) + "\n";
        }
    }
    fputs(text.c_str(), stderr);
}

int dispatch(const qvtk::Options& options, qvtk::Output& out) {
    if (options.command == "verify") {
        return qvtk::runVerify(options, out);
    }
    if (options.command == "info") {
        qvtk::runInfo(options, out);
    } else if (options.command == "time") {
        qvtk::runTime(options, out);
    } else if (options.command == "freq") {
        qvtk::runFreq(options, out);
    } else {
        qvtk::runStep(options, out);
    }
    return qvtk::exitSuccess;
}

// While the keeper is in the process (load to unload), what it prints to standard output is kept
// apart and shown as the keeper's, after qvtk's own result.
qvtk::StdoutCapture* activeCapture = nullptr;

// What the keeper printed, shown up to this many bytes.
constexpr size_t keeperOutputShown = 64 * 1024;

void writeKeeperOutput(const qvtk::StdoutCapture::Printed& printed, qvtk::Output& out) {
    if (printed.size == 0) {
        return;
    }
    std::string text = printed.head;
    if (printed.size > printed.head.size()) {
        text += "\n[" + std::to_string(printed.size) + " bytes in all]\n";
    }
    if (out.json()) {
        out.text("keeperOutput", text);
    } else {
        fprintf(stderr, "qvtk: the keeper printed to standard output:\n%s%s", text.c_str(),
                text.empty() || text.back() == '\n' ? "" : "\n");
    }
}

int run(int argc, char** argv, qvtk::Output& out, qvtk::Options& options) {
    if (!parse(argc, argv, &options)) {
        fputs(helpText().c_str(), stdout);
        return qvtk::exitSuccess;
    }
    out.text("command", options.command);
    if (options.command == "check") {
        return qvtk::runCheck(options, out);
    }
    qvtk::StdoutCapture capture(keeperOutputShown);
    activeCapture = &capture;
    try {
        const int status = dispatch(options, out);
        activeCapture = nullptr;
        writeKeeperOutput(capture.restore(), out);
        return status;
    } catch (...) {
        activeCapture = nullptr;
        writeKeeperOutput(capture.restore(), out);
        throw;
    }
}

bool wantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

// Writes text to standard output in one piece; false (errno set) when that fails.
bool writeOut(const std::string& text) {
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, at, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            errno = written == 0 ? EIO : errno;
            return false;
        }
        at += written;
        left -= size_t(written);
    }
    return true;
}

qvtk::Output* liveOutput = nullptr;
pid_t mainProcess = 0;
bool mainEnded = false;
bool stdoutClosed = false;

// A keeper that calls exit() inside a call (its own error path, or a library's) would end qvtk
// with whatever status it chose and without the promised output: report it as a contract breach.
void atExit() {
    const char* call = qvtk::keeperCallInProgress();
    if (mainEnded || !call || getpid() != mainProcess || !liveOutput) {
        return;
    }
    if (activeCapture) {
        writeKeeperOutput(activeCapture->restore(), *liveOutput);
    }
    liveOutput->endAll();
    writeFailure(Failure(qvtk::exitKeeper, std::string("the keeper ended the process (exit) inside ") + call +
                                               ", which a daemon would not survive"),
                 *liveOutput);
    if (liveOutput->json()) {
        liveOutput->number("exitStatus", qvtk::exitKeeper);
    }
    fflush(stderr);
    (void)writeOut(liveOutput->finish());
    _exit(qvtk::exitKeeper);
}

} // namespace

int main(int argc, char** argv) {
    // A closed standard output is reported at the end; until then /dev/null holds its place, so
    // that no descriptor the keeper opens becomes qvtk's output.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
        stdoutClosed = open("/dev/null", O_WRONLY) == STDOUT_FILENO;
    }
    // The keeper's log lines go to standard error too, labelled as the keeper's, so that a user
    // sees why a call failed and whose words those are.
    openlog("keeper log", LOG_PERROR, 0);
    qvtk::Output out(wantsJson(argc, argv));
    liveOutput = &out;
    mainProcess = getpid();
    atexit(atExit);
    qvtk::Options options;
    int status;
    try {
        status = run(argc, argv, out, options);
    } catch (const Failure& failure) {
        writeFailure(failure, out);
        status = failure.status();
    } catch (const std::exception& error) {
        writeFailure(Failure(qvtk::exitKeeper, std::string("an exception escaped: ") + error.what()), out);
        status = qvtk::exitKeeper;
    } catch (...) {
        writeFailure(Failure(qvtk::exitKeeper, "a non-standard exception escaped"), out);
        status = qvtk::exitKeeper;
    }
    if (out.json()) {
        out.number("exitStatus", status);
    }
    const std::string text = out.finish();
    mainEnded = true;
    if (fflush(stdout) != 0 || stdoutClosed || !writeOut(text)) {
        fprintf(stderr, "qvtk: error writing standard output: %s\n", strerror(stdoutClosed ? EBADF : errno));
        return qvtk::exitOutputFailed;
    }
    return status;
}
