// The check process: a child of qvtk that loads the keeper, runs the checks and sends every step
// through the report channel (check_protocol.h), so that qvtk can report whatever the keeper does
// to the process: crash it, end it, hang it, close the channel or fork it.
#ifndef QVTK_CHECK_PROCESS_H
#define QVTK_CHECK_PROCESS_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "commands.h"

namespace qvtk {

// The checks in the order they run; a record names a check by its index here.
constexpr size_t checkCount = 19;
extern const char* const checkNames[checkCount];

// Where qvtk stops waiting for a keeper call, and for the check process between calls.
constexpr long callAllowanceMs = 10000;
constexpr long idleAllowanceMs = 10000;

// Shared with qvtk (an anonymous shared mapping): the one fact that cannot travel through a
// channel the keeper has closed.
struct CheckProcessState {
    volatile pid_t channelLostBy;
};

// Runs in the child: qvtkPid is the parent, channel the writing end of the report pipe.
[[noreturn]] void runCheckProcess(const Options& options, const std::string& path, int channel, pid_t qvtkPid,
                                  CheckProcessState* state);

} // namespace qvtk

#endif
