#include "servo.h"

#include <math.h>

namespace qvtk {

const char* servoStateName(ServoState state) {
    switch (state) {
    case ServoState::unlocked:
        return "unlocked";
    case ServoState::jump:
        return "jump";
    case ServoState::locked:
        return "locked";
    }
    return "?";
}

PiServo::PiServo(const ServoSettings& settings, double correctionInForce)
    : settings_(settings), integral_(correctionInForce), inForce_(correctionInForce) {}

double PiServo::clamp(double correction, bool* clamped) const {
    const double limit = settings_.maxCorrection;
    *clamped = correction > limit || correction < -limit;
    return correction > limit ? limit : correction < -limit ? -limit : correction;
}

ServoAnswer PiServo::sample(int64_t offset, int64_t time) {
    bool clamped = false;
    // A clock that did not advance between two updates tells nothing of its rate: it starts again.
    if (count_ == 1 && time <= firstTime_) {
        count_ = 0;
    }
    // An offset beyond the step threshold while locked: estimate the rate anew, from this update.
    if (count_ == 2 && settings_.stepThreshold > 0 &&
        fabs(double(offset)) > double(settings_.stepThreshold)) {
        count_ = 0;
    }
    if (count_ == 0) {
        firstOffset_ = offset;
        firstTime_ = time;
        lastTime_ = time;
        count_ = 1;
        // The rate is measured at the correction in force: it stays until the estimate.
        return {ServoState::unlocked, inForce_, 0, false};
    }
    if (count_ == 1) {
        // The offset moved by this much per ns: the clock ran that much fast at the correction in force.
        const double rateError = double(offset - firstOffset_) / double(time - firstTime_) * 1e9;
        integral_ = clamp(inForce_ - rateError, &clamped);
        inForce_ = integral_;
        const int64_t threshold = first_ ? settings_.firstStepThreshold : settings_.stepThreshold;
        first_ = false;
        count_ = 2;
        lastTime_ = time;
        if (threshold > 0 && fabs(double(offset)) > double(threshold)) {
            return {ServoState::jump, integral_, -offset, clamped};
        }
        return {ServoState::locked, integral_, 0, clamped};
    }
    const double seconds = time > lastTime_ ? double(time - lastTime_) / 1e9 : 0;
    lastTime_ = time;
    const double integralTerm = settings_.ki * double(offset) * seconds;
    const double correction = clamp(integral_ - settings_.kp * double(offset) - integralTerm, &clamped);
    if (!clamped) {
        integral_ -= integralTerm;
    }
    inForce_ = correction;
    return {ServoState::locked, correction, 0, clamped};
}

} // namespace qvtk
