// The commands that drive one keeper: info, time, freq and step.
#ifndef QVTK_COMMANDS_H
#define QVTK_COMMANDS_H

#include <stdint.h>

#include <optional>
#include <string>

#include "output.h"

namespace qvtk {

// What only follow takes; unset members keep phc2sys's defaults (follow_loop.h).
struct FollowOptions {
    std::string reference; // REF of --reference
    std::optional<std::string> referenceConfig;
    std::optional<long> updates;
    std::optional<double> duration; // s
    std::optional<double> rate;     // updates per second
    std::optional<double> kp, ki;
    std::optional<int64_t> stepThreshold, firstStepThreshold, lockThreshold, offset; // ns
    std::optional<long> lockUpdates;
};

struct Options {
    std::string command;
    std::string keeper;
    std::optional<int64_t> value; // PPB of freq, NS of step
    std::optional<std::string> config;
    bool json = false;
    bool dryRun = false;
    bool yes = false;
    long samples = 1;
    bool samplesGiven = false;
    double interval = 0;
    bool intervalGiven = false;
    std::optional<double> rateTolerance;  // verify, ppb
    std::optional<int64_t> stepTolerance; // verify, ns
    bool getTime = false;                 // time: through qvkrmtk_getTime, bracketed by qvtk
    FollowOptions follow;
};

// Throws Failure (exit 2) when the configuration enables phc2sys, which steers CLOCK_REALTIME
// outside the reach of any hook: every command refuses it. what names the command.
void refuseClockSteeringConfig(const Options& options, const std::string& what);

// Each writes its result into out and returns exitSuccess, or throws Failure when it cannot finish.
int runInfo(const Options& options, Output& out);
int runTime(const Options& options, Output& out);
int runFreq(const Options& options, Output& out);
int runStep(const Options& options, Output& out);

// Initialises the keeper with every clock-writing call recorded instead of made, after refusing a
// configuration that starts phc2sys; requireRecordingHooks must have passed. what names the command.
class Keeper;
void initialiseBehindHooks(Keeper& keeper, const Options& options, Output& out, const std::string& what);

// Writes the recorded clock-writing calls as "calls" (nothing when there are none).
void writeRecordedCalls(Output& out, const char* key, const char* textPrefix);

} // namespace qvtk

#endif
