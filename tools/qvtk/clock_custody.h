// qvtk's custody of the clocks that a keeper in its child process (keeper_child.h) writes for
// real: before the first write to a clock, qvtk locks it (clock_lock.h), records its state as the
// kernel holds it (clock_state.h) and prints that state with the commands that put it back by
// hand; it counts every step the keeper makes; and at the end it puts back exactly what it found,
// with its own calls, and reads it back. The child's side is custody_hooks.h.
#ifndef QVTK_CLOCK_CUSTODY_H
#define QVTK_CLOCK_CUSTODY_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "check_protocol.h"
#include "clock_lock.h"
#include "clock_state.h"
#include "output.h"

namespace qvtk {

// The step the keeper's process is making, in memory it shares with qvtk: set just before the
// clock call and cleared once the step's record is sent, so that qvtk learns of a step whose
// record never came (the process was ended in between), while the process makes no call of its
// own between the keeper's read of the clock and its step.
struct StepInFlight {
    volatile long slot; // the clock, -1 when none
    volatile int64_t step;
};

class ClockCustody {
public:
    // lockDirectory: where the clocks' locks are (the service's runtime directory); who names the
    // command in messages ("qvtk verify").
    ClockCustody(const std::string& lockDirectory, const std::string& who);
    ~ClockCustody();
    ClockCustody(const ClockCustody&) = delete;
    ClockCustody& operator=(const ClockCustody&) = delete;

    // Whether a record of the child is one of custody's (childClaim, childStepEnded, childModes).
    static bool handles(char kind);

    // Shared with the keeper's process, which inherits it.
    StepInFlight* inFlight() { return inFlight_; }

    // A clock the child is about to write first: taken, or refused (and *stop set) when it cannot
    // be locked or its state read, with why in *why.
    bool answer(const Record& record, pid_t child, bool* stop, std::string* why);
    void take(const Record& record);

    // Puts every clock back, the last taken first, and releases its lock; never throws. False
    // when any of it failed.
    bool restore();

    // Why a clock could not be taken ("" when none was refused).
    const std::string& refusal() const { return refusal_; }
    bool anyTaken() const { return !held_.empty(); }
    // After restore(): what is left as it should not be, one sentence per clock ("" when nothing).
    std::string leftState() const;

    // "clocks": per clock what was found, what was put back and read back, and what could not be
    // learnt or put back.
    void write(Output& out) const;

private:
    struct Held;
    Held* held(size_t slot);
    bool claim(const Record& record, pid_t child, std::string* why);
    void restoreOne(Held& held);
    void resolveInFlight();

    std::string lockDirectory_;
    std::string who_;
    std::map<size_t, std::unique_ptr<Held>> held_; // by the child's slot
    std::vector<size_t> order_;                    // slots in the order taken
    std::string refusal_;
    bool restored_ = false;
    StepInFlight* inFlight_;
    bool mapped_ = false;
};

} // namespace qvtk

#endif
