// The commands that drive one keeper: info, time, freq and step.
#ifndef QVTK_COMMANDS_H
#define QVTK_COMMANDS_H

#include <stdint.h>

#include <optional>
#include <string>

#include "output.h"

namespace qvtk {

struct Options {
    std::string command;
    std::string keeper;
    std::optional<int64_t> value; // PPB of freq, NS of step
    std::optional<std::string> config;
    bool json = false;
    bool dryRun = false;
    bool yes = false;
    long samples = 1;
    double interval = 0;
};

// Each writes its result into out and throws Failure when it cannot finish.
void runInfo(const Options& options, Output& out);
void runTime(const Options& options, Output& out);
void runFreq(const Options& options, Output& out);
void runStep(const Options& options, Output& out);

// Writes the recorded clock-writing calls as "calls" (nothing when there are none).
void writeRecordedCalls(Output& out, const char* key, const char* textPrefix);

} // namespace qvtk

#endif
