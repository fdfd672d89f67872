// The loop of qvtk follow: at each update it reads the keeper's clock and the reference, each with
// CLOCK_REALTIME around it, gives their offset to the PI servo (servo.h) and applies its answer
// through the keeper (a step, then the correction), as phc2sys does with its clocks. It runs where
// the keeper is loaded and reports every update to its host as it happens.
#ifndef QVTK_FOLLOW_LOOP_H
#define QVTK_FOLLOW_LOOP_H

#include <stdint.h>

#include <functional>
#include <string>

#include "custody_run.h"
#include "keeper.h"
#include "qvkrmtk.h"
#include "reference_clock.h"
#include "servo.h"

namespace qvtk {

struct FollowSettings {
    ServoSettings servo;          // the limit is the keeper's
    double rate = 1;              // updates per second (phc2sys -R)
    long updates = 60;            // or duration * rate
    int64_t lockThreshold = 1000; // ns
    long lockUpdates = 10;        // offsets in a row within the threshold that make a lock
    int64_t offset = 0;           // ns the clock is to stand from the reference (phc2sys -O)
};

struct FollowUpdate {
    double time;    // s since the first update, on CLOCK_MONOTONIC_RAW
    int64_t offset; // the clock minus the reference minus the set offset, ns
    ServoState state;
    int32_t correction;      // ppb applied after this update
    int64_t step;            // ns stepped after this update, 0 for none
    bool clamped;            // the servo's correction was cut to the keeper's limit
    int64_t clockWindow;     // ns between the CLOCK_REALTIME reads around the clock's reading
    int64_t referenceWindow; // and around the reference's
    int32_t clockMethod;     // how each was read (cross_read.h)
    int32_t referenceMethod;
};

// One update as one line of text and back (the keeper's process sends its updates so).
std::string encodeUpdate(const FollowUpdate& update);
bool decodeUpdate(const std::string& text, FollowUpdate* update);

// The offset of the clock from the reference, each taken against the middle of its window, less
// the set offset; saturated at the 64-bit range (a clock may hold garbage).
int64_t offsetBetween(const qvkrmtk_CrossTimestamp& clock, const qvkrmtk_CrossTimestamp& reference,
                      int64_t target);

// How the loop reaches the keeper and reports: in the keeper's process through its channel to
// qvtk, which holds each call to a deadline; in a dry run directly.
class FollowHost {
public:
    virtual ~FollowHost() = default;
    // One keeper call, given its own deadline.
    virtual void call(const char* name, const std::function<void()>& body) = 0;
    // A run of calls (or a pause) given allowanceMs as a whole, with no record sent between them; a
    // keeper that lets an exception out breaks the contract (Failure, exit 3).
    virtual void span(long allowanceMs, const std::string& what, const std::function<void()>& body) = 0;
    virtual void update(const FollowUpdate& update) = 0;
};

class Follower {
public:
    // correctionInForce: what the keeper reports after its initialisation, where the servo starts.
    Follower(const Exports& exports, ReferenceClock& reference, const FollowSettings& settings,
             int32_t correctionInForce, FollowHost& host);

    // Runs that many updates at the settings' rate; throws Failure when a read or a write fails.
    void run(long updates);

    // Puts back through the keeper the correction it reported before initialisation and steps back
    // what the loop stepped; never throws.
    KeeperRestore restore(int32_t original);

private:
    void pauseUntil(int64_t monotonic);
    void update(long n);

    const Exports& exports_;
    ReferenceClock& reference_;
    FollowSettings settings_;
    FollowHost& host_;
    PiServo servo_;
    int32_t min_, max_;
    bool correctionChanged_ = false;
    int32_t written_ = 0; // the correction last written
    int64_t netStep_ = 0;
    int64_t firstRaw_ = 0;
};

} // namespace qvtk

#endif
