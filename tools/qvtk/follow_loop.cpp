#include "follow_loop.h"

#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "check_process.h"
#include "cross_read.h"
#include "failure.h"
#include "qverr/scoped_status.h"
#include "qvtime/interface_time.h"
#include "sampling.h"

namespace qvtk {

namespace {

int64_t now(clockid_t clock) {
    struct timespec time;
    clock_gettime(clock, &time);
    return qvtime::toNanoseconds(time);
}

int64_t saturated(int64_t a, int64_t b, bool subtract) {
    int64_t result = 0;
    const bool overflow =
        subtract ? __builtin_sub_overflow(a, b, &result) : __builtin_add_overflow(a, b, &result);
    if (overflow) {
        return (subtract ? b < 0 : b > 0) ? INT64_MAX : INT64_MIN;
    }
    return result;
}

// The reading's time less the middle of its window.
int64_t offsetOf(const qvkrmtk_CrossTimestamp& reading) {
    return sampleOf(reading).offset;
}

void throwIfFailed(const qverr_StatusRecord& status, const std::string& call) {
    if (status.code < 0) {
        throw Failure(exitCallFailed, call + " failed", status);
    }
}

int stateNumber(ServoState state) {
    return state == ServoState::unlocked ? 0 : state == ServoState::jump ? 1 : 2;
}

// The servo clamps to the smaller magnitude of the keeper's two limits.
ServoSettings withinLimits(ServoSettings servo, int32_t min, int32_t max) {
    servo.maxCorrection = std::max(0.0, std::min(double(max), -double(min)));
    return servo;
}

} // namespace

std::string encodeUpdate(const FollowUpdate& u) {
    char text[256];
    snprintf(text, sizeof text,
             "%.9f %" PRId64 " %d %" PRId32 " %" PRId64 " %d %" PRId64 " %" PRId64 " %" PRId32 " %" PRId32,
             u.time, u.offset, stateNumber(u.state), u.correction, u.step, int(u.clamped), u.clockWindow,
             u.referenceWindow, u.clockMethod, u.referenceMethod);
    return text;
}

bool decodeUpdate(const std::string& text, FollowUpdate* u) {
    int state = 0, clamped = 0;
    if (sscanf(text.c_str(),
               "%lf %" SCNd64 " %d %" SCNd32 " %" SCNd64 " %d %" SCNd64 " %" SCNd64 " %" SCNd32 " %" SCNd32,
               &u->time, &u->offset, &state, &u->correction, &u->step, &clamped, &u->clockWindow,
               &u->referenceWindow, &u->clockMethod, &u->referenceMethod) != 10 ||
        state < 0 || state > 2) {
        return false;
    }
    u->state = state == 0 ? ServoState::unlocked : state == 1 ? ServoState::jump : ServoState::locked;
    u->clamped = clamped != 0;
    return true;
}

int64_t offsetBetween(const qvkrmtk_CrossTimestamp& clock, const qvkrmtk_CrossTimestamp& reference,
                      int64_t target) {
    return saturated(saturated(offsetOf(clock), offsetOf(reference), true), target, true);
}

Follower::Follower(const Exports& exports, ReferenceClock& reference, const FollowSettings& settings,
                   int32_t correctionInForce, FollowHost& host)
    : exports_(exports), reference_(reference), settings_(settings), host_(host),
      servo_(withinLimits(settings.servo, exports.getMinCorrectionPerSecond(),
                          exports.getMaxCorrectionPerSecond()),
             correctionInForce),
      min_(exports.getMinCorrectionPerSecond()), max_(exports.getMaxCorrectionPerSecond()) {}

// Waits in slices of at most this long: a tickless kernel whose CPU sleeps adjusts its clock's
// multiplier only when it wakes, so a whole idle second would run at the multiplier's last dither
// step (60 ppb on a 1 GHz TSC: some 20 ns of offset RMS in the VM stage, 1 ns with the slices).
constexpr int64_t pauseSlice = 10000000; // ns

void Follower::pauseUntil(int64_t monotonic) {
    const int64_t left = monotonic - now(CLOCK_MONOTONIC);
    host_.span(long(std::max<int64_t>(left, 0) / 1000000) + idleAllowanceMs, "the pause between updates",
               [&]() {
                   for (int64_t at = now(CLOCK_MONOTONIC); at < monotonic; at = now(CLOCK_MONOTONIC)) {
                       const qvtime::Split wake = qvtime::splitFloored(std::min(monotonic, at + pauseSlice));
                       const struct timespec until = {time_t(wake.seconds), long(wake.nanoseconds)};
                       clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
                   }
               });
}

// One update in one run of calls: the reads, the servo, the step and the correction, with nothing
// sent to qvtk in between, so that the writes follow the reading they answer at once (a clock
// drifts from its reference meanwhile: 1 ns in 20 us at 50 ppm).
void Follower::update(long n) {
    qvkrmtk_CrossTimestamp clock = {}, reference = {};
    qverr::LocalStatus clockStatus, referenceStatus, stepStatus, correctionStatus;
    bool clockRead = false, referenceRead = false, wrote = false;
    int error = 0;
    int64_t raw = 0, offset = 0;
    ServoAnswer answer = {};
    int32_t correction = written_;
    host_.span(callAllowanceMs, "an update: the reads, the step and the correction", [&]() {
        clockRead = readAcrossRealtime(exports_, &clockStatus, &clock);
        errno = 0;
        referenceRead = clockRead && reference_.read(&reference, &referenceStatus);
        error = errno;
        raw = now(CLOCK_MONOTONIC_RAW);
        if (!referenceRead) {
            return;
        }
        offset = offsetBetween(clock, reference, settings_.offset);
        answer = servo_.sample(offset, raw);
        correction = int32_t(std::min<double>(std::max<double>(llround(answer.correction), min_), max_));
        // Written at the first update, which sets what the keeper reported in force, and then
        // only when it changes: some clocks jump at every frequency write.
        if (n == 0 || correction != written_) {
            correctionChanged_ = true;
            exports_.setCorrectionPerSecond(correction, &correctionStatus);
            wrote = true;
        }
        // The step after the correction: the clock runs at its new rate while the kernel steps it
        // (a step costs it a while), and the step takes out the offset that was read.
        if (answer.step != 0 && correctionStatus.code >= 0) {
            exports_.snapTime(answer.step, &stepStatus);
        }
    });
    if (!clockRead) {
        throwIfFailed(clockStatus, acrossRealtimeCall(exports_));
    }
    if (!referenceRead) {
        throwIfFailed(referenceStatus, reference_.readCall());
        throw Failure(exitCallFailed, reference_.readCall() + " failed: " + strerror(error));
    }
    if (n == 0) {
        firstRaw_ = raw;
    }
    throwIfFailed(correctionStatus, "qvkrmtk_setCorrectionPerSecond(" + std::to_string(correction) + ")");
    if (wrote) {
        written_ = correction;
    }
    throwIfFailed(stepStatus, "qvkrmtk_snapTime(" + std::to_string(answer.step) + ")");
    netStep_ += answer.step;
    host_.update({double(raw - firstRaw_) / 1e9, offset, answer.state, correction, answer.step,
                  answer.clamped, clock.after - clock.before, reference.after - reference.before,
                  clock.method, reference.method});
}

void Follower::run(long updates) {
    const int64_t period = llround(1e9 / settings_.rate);
    const int64_t start = now(CLOCK_MONOTONIC);
    for (long n = 0; n < updates; ++n) {
        if (n > 0) {
            pauseUntil(start + n * period);
        }
        update(n);
    }
}

KeeperRestore Follower::restore(int32_t original) {
    KeeperRestore restore;
    restore.tried = true;
    restore.correctionChanged = correctionChanged_;
    restore.correction = original;
    restore.netStep = netStep_;
    // A keeper call that fails here is reported as not put back; qvtk still puts back the kernel's state.
    try {
        if (correctionChanged_) {
            qverr::LocalStatus status;
            host_.call("qvkrmtk_setCorrectionPerSecond",
                       [&]() { exports_.setCorrectionPerSecond(original, &status); });
            restore.correctionRestored = status.code >= 0;
        }
        if (netStep_ != 0) {
            qverr::LocalStatus status;
            host_.call("qvkrmtk_snapTime", [&]() { exports_.snapTime(-netStep_, &status); });
            restore.timeRestored = status.code >= 0;
        }
    } catch (const Failure&) {
    }
    return restore;
}

} // namespace qvtk
