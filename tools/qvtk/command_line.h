// qvtk's command line. The commands stand in one table, from which the usage text, the checks of
// a command line and the dispatch are all read.
#ifndef QVTK_COMMAND_LINE_H
#define QVTK_COMMAND_LINE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "commands.h"
#include "output.h"

namespace qvtk {

// Options that only some commands take; a command names its own in Command::options.
enum CommandOption : unsigned {
    optionSamples = 1u << 0,
    optionInterval = 1u << 1,
    optionYes = 1u << 2,
    optionRateTolerance = 1u << 3,
    optionStepTolerance = 1u << 4,
    optionGetTime = 1u << 5,
    optionFollow = 1u << 8, // --reference and the servo's options
};

// The VALUE after KEEPER. A command given one writes the clock with it, so it needs --yes or
// --dry-run.
struct CommandValue {
    enum Presence { none, optional, required };
    Presence presence;
    const char* name = nullptr; // "PPB": in the usage text and the messages about it
    const char* what = nullptr; // "the offset", named when a required value is missing
    int64_t min = 0;
    int64_t max = 0;
};

struct Command {
    const char* name;
    CommandValue value;
    unsigned options;       // CommandOption bits
    bool writesClock;       // even without a VALUE: needs --yes or --dry-run
    double leastInterval;   // the smallest --interval it takes
    bool capturesInProcess; // the keeper runs in qvtk's process, whose standard output is captured
    int (*run)(const Options& options, Output& out); // the exit status
    const char* help;                                // the usage line of the command without VALUE
    const char* helpWithValue;                       // and with it; a '\n' continues the line below
};

// The commands, in the order the usage text lists them.
extern const Command commands[];
extern const size_t commandCount;

// The row of a command, or null.
const Command* findCommand(const std::string& name);

// What --help prints.
std::string helpText();

// Reads the command line into options, checked against the command's row; false when only the
// help was asked for. Throws Failure (exit 2) at the first fault.
bool parseCommandLine(int argc, char** argv, Options* options);

} // namespace qvtk

#endif
