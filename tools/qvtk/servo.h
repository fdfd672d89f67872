// The PI servo of qvtk follow, with linuxptp phc2sys's defaults and states: it takes one offset of
// the steered clock from its reference per update and answers the correction to apply, and at the
// start (or after an offset beyond the step threshold) a step.
//
// The first update only records, leaving the correction in force; the second estimates the clock's
// rate error at that correction from the two and corrects it at once, stepping the clock when the
// offset exceeds the threshold (the state "jump");
// from then on every update is "locked": correction = integral - kp * offset - ki * offset * dt,
// the integral taking the ki term. A correction beyond the clock's limit is clamped and then not
// integrated, so that the integral cannot run away while the clock cannot follow.
#ifndef QVTK_SERVO_H
#define QVTK_SERVO_H

#include <stdint.h>

namespace qvtk {

struct ServoSettings {
    double kp = 0.7;                    // ppb per ns of offset (phc2sys -P)
    double ki = 0.3;                    // ppb per ns of offset and second (phc2sys -I)
    int64_t stepThreshold = 0;          // ns; 0 never steps after the first update (phc2sys -S)
    int64_t firstStepThreshold = 20000; // ns, on the first estimate only; 0 never steps (phc2sys -F)
    double maxCorrection = 500000;      // ppb, the largest magnitude the clock takes
};

// phc2sys's s0, s1 and s2.
enum class ServoState { unlocked, jump, locked };

// "unlocked", "jump", "locked".
const char* servoStateName(ServoState state);

struct ServoAnswer {
    ServoState state;
    double correction; // ppb the clock is to run at from now on
    int64_t step;      // ns to step the clock by (jump only), else 0
    bool clamped;      // the correction was cut to the clock's limit
};

class PiServo {
public:
    // correctionInForce: where the clock's correction stands at the start, in ppb.
    PiServo(const ServoSettings& settings, double correctionInForce);

    // offset: the steered clock minus its reference at time (ns on a clock no correction reaches).
    ServoAnswer sample(int64_t offset, int64_t time);

private:
    double clamp(double correction, bool* clamped) const;

    ServoSettings settings_;
    double integral_;   // the correction without the proportional and this update's integral terms
    double inForce_;    // the correction last answered
    int count_ = 0;     // updates since the last (re)start, up to 2
    bool first_ = true; // the next estimate is the run's first
    int64_t firstOffset_ = 0;
    int64_t firstTime_ = 0;
    int64_t lastTime_ = 0;
};

} // namespace qvtk

#endif
