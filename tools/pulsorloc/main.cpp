// pulsorloc: prints where the QV-Kronel time-sync service keeps its files and directories.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/program_options.hpp>

#include "location_output.h"
#include "locations/kronel_locations.h"
#include "qverr/component.h"
#include "qvsysq/load_time.h"

QVERR_DEFINE_COMPONENT("pulsorloc");

namespace {

// Some messages are formatted only when asked for (Boost's command-line errors), which can fail
// for lack of memory in turn.
const char* messageOf(const std::exception& error) {
    try {
        return error.what();
    } catch (...) {
        return "std::bad_alloc";
    }
}

// Without memory for an exception object (the runtime's emergency reserve is allocated at start-up
// too, and fails with everything else), a throw ends in std::terminate. The program then still
// fails as it fails otherwise: the message of the exception, "std::bad_alloc" when there is none,
// and exit status 1. Installed before the table build below, the first code that can throw.
[[noreturn]] void failWithoutException() {
    const char* message = "std::bad_alloc";
    try {
        if (const std::exception_ptr active = std::current_exception()) {
            std::rethrow_exception(active);
        }
    } catch (const std::exception& error) {
        message = messageOf(error);
    } catch (...) {
        message = "unknown exception";
    }
    (void)!write(STDERR_FILENO, message, strlen(message));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(1);
}

// Failed allocations, counted by the new-handler, which then fails them as the runtime does.
unsigned long failedAllocations = 0;
void countFailedAllocation() {
    ++failedAllocations;
    throw std::bad_alloc();
}

struct FailureHandlersAtLoad {
    FailureHandlersAtLoad() {
        std::set_terminate(failWithoutException);
        std::set_new_handler(countFailedAllocation);
    }
} failureHandlersAtLoad;

// The standard-directory table is built while the program loads, before main.
struct TableAtLoad {
    TableAtLoad() { qvsysq::buildTableAtLoad(); }
} tableAtLoad;

namespace po = boost::program_options;

// Writes text to standard output in one piece; a failed write is a failure of the program.
// Straight to the descriptor: nothing else of the program writes standard output, and stdio's
// buffer would only be one more copy.
void writeOut(const std::string& text) {
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, at, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written == 0) {
            errno = EIO;
        }
        if (written <= 0) {
            throw std::runtime_error(std::string("error writing standard output: ") + strerror(errno));
        }
        at += written;
        left -= size_t(written);
    }
}

int run(int argc, char** argv) {
    po::options_description options("Print out various QV-Pulsor / QV-Kronel file and directory locations",
                                    80, 40);
    options.add_options()("help", "produce help message")("json", "output in JSON format")(
        "location", po::value<std::string>(), "install location directory or file path");
    po::positional_options_description positional;
    positional.add("location", -1);

    po::variables_map arguments;
    po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(), arguments);
    po::notify(arguments);

    if (arguments.count("help")) {
        // Boost formats each option through a string stream of its own, which swallows a failed
        // allocation and keeps a shortened line: any failure while formatting fails the help.
        const unsigned long failuresBefore = failedAllocations;
        std::ostringstream help;
        help << options << "\n";
        std::string text = help.str();
        if (failedAllocations != failuresBefore) {
            throw std::bad_alloc();
        }
        writeOut(text);
        return 0;
    }

    const KronelLocations locations(false);
    const pulsorloc::LocationList list = pulsorloc::listLocations(locations);
    if (arguments.count("location")) {
        writeOut(std::string(pulsorloc::findLocation(list, arguments["location"].as<std::string>())) + "\n");
    } else if (arguments.count("json")) {
        writeOut(pulsorloc::formatJson(list));
    } else {
        writeOut(pulsorloc::formatText(list));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << messageOf(error) << '\n';
        return 1;
    }
}
