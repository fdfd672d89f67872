// The PI servo of qvtk follow on a simulated clock, and the figures of a run.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "follow_stats.h"
#include "servo.h"
#include "test_random.h"

namespace {

using qvtk::ServoState;

constexpr int64_t second = 1000000000;

// A clock that runs `drift` ppb fast at correction 0 and takes whole ppb, as the keeper interface
// does; offset is the clock minus its reference.
struct SimulatedClock {
    double offset;
    double drift;
    double correction = 0;

    void run(double seconds) { offset += (drift + correction) * seconds; }
};

struct Update {
    ServoState state;
    int64_t measured;
    int64_t step;
    double correction;
    bool clamped;
};

// Runs the servo over the clock for n updates `interval` ns apart; before update i, jumps[i] (ns)
// is added to the clock, and noise (ns, uniform in ±noise) to each reading.
std::vector<Update> follow(SimulatedClock& clock, const qvtk::ServoSettings& settings, size_t n,
                           int64_t interval = second, const std::vector<double>& jumps = {},
                           int64_t noise = 0, std::vector<double>* trueOffsets = nullptr) {
    qvtk::PiServo servo(settings, clock.correction);
    qvtest::Rng rng(7);
    std::vector<Update> updates;
    for (size_t i = 0; i < n; ++i) {
        clock.offset += i < jumps.size() ? jumps[i] : 0;
        if (trueOffsets) {
            trueOffsets->push_back(clock.offset);
        }
        const int64_t error = noise ? int64_t(rng.below(size_t(2 * noise + 1))) - noise : 0;
        const int64_t measured = llround(clock.offset) + error;
        const qvtk::ServoAnswer answer = servo.sample(measured, int64_t(i) * interval);
        clock.correction = double(llround(answer.correction));
        clock.offset += double(answer.step);
        updates.push_back({answer.state, measured, answer.step, answer.correction, answer.clamped});
        clock.run(double(interval) / 1e9);
    }
    return updates;
}

std::string states(const std::vector<Update>& updates, size_t n) {
    std::string text;
    for (size_t i = 0; i < n && i < updates.size(); ++i) {
        text += std::string(text.empty() ? "" : " ") + qvtk::servoStateName(updates[i].state);
    }
    return text;
}

struct StartCase {
    const char* name;
    double offset, drift;
    int64_t firstStepThreshold;
    const char* firstStates;
    bool steps;
    size_t settledBy; // the update from which every offset is within 1 ns
};

// The first update records, the second estimates the rate (and steps beyond the first-step
// threshold), then the PI locks. On a clean clock the defaults' loop (kp + ki = 1 at 1 Hz) takes
// the whole offset out at the first locked update and rings out the integral's share of it, by a
// factor of sqrt(ki) = 0.55 an update.
TEST(QvtkServo, StartsAsPhc2sysDoes) {
    const StartCase cases[] = {
        {"1 ms off, 50 ppm fast: stepped", 1e6, 50000, 20000, "unlocked jump locked locked", true, 2},
        {"15 us off, below the first-step threshold: slewed", 15000, 1234, 20000,
         "unlocked locked locked locked", false, 18},
        {"1 ms off with the first step off: slewed", 1e6, -3000, 0, "unlocked locked locked locked", false,
         25},
        {"in step already", 0, 0, 20000, "unlocked locked locked locked", false, 0},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        qvtk::ServoSettings settings;
        settings.firstStepThreshold = c.firstStepThreshold;
        SimulatedClock clock{c.offset, c.drift};
        const std::vector<Update> updates = follow(clock, settings, 60);
        EXPECT_EQ(states(updates, 4), c.firstStates);
        // The estimate is exact on a clean clock: it takes out the rate error at once.
        EXPECT_NEAR(updates[1].correction, -c.drift, 1e-6);
        if (c.steps) {
            EXPECT_EQ(updates[1].step, -(llround(c.offset + c.drift)));
        }
        for (size_t i = 0; i < updates.size(); ++i) {
            if (i != 1) {
                EXPECT_EQ(updates[i].step, 0) << "update " << i;
            }
            if (i >= c.settledBy) {
                EXPECT_LE(llabs(updates[i].measured), 1) << "update " << i;
            }
        }
        EXPECT_GT(llabs(updates[c.settledBy ? c.settledBy - 1 : 0].measured), c.settledBy ? 1 : -1);
        EXPECT_NEAR(clock.correction, -c.drift, 1);
    }
}

// A jump beyond the step threshold while locked restarts the estimate from that update: the next
// one steps; without a threshold the PI slews it out.
TEST(QvtkServo, AnOffsetBeyondTheStepThresholdRestartsAndSteps) {
    std::vector<double> jumps(30, 0);
    jumps[10] = 5e6;
    qvtk::ServoSettings settings;
    settings.stepThreshold = 1000000;
    SimulatedClock clock{1e6, 20000};
    std::vector<Update> updates = follow(clock, settings, 30, second, jumps);
    EXPECT_EQ(updates[9].state, ServoState::locked);
    EXPECT_EQ(updates[10].state, ServoState::unlocked);
    EXPECT_EQ(updates[10].measured, 5000000);
    EXPECT_EQ(updates[11].state, ServoState::jump);
    EXPECT_EQ(updates[11].step, -5000000);
    EXPECT_NEAR(updates[11].correction, -20000, 1);
    for (size_t i = 12; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i].state, ServoState::locked);
        EXPECT_LE(llabs(updates[i].measured), 1) << "update " << i;
    }

    settings.stepThreshold = 0;
    clock = SimulatedClock{1e6, 20000};
    updates = follow(clock, settings, 30, second, jumps);
    for (size_t i = 2; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i].state, ServoState::locked) << "update " << i;
        EXPECT_EQ(updates[i].step, 0) << "update " << i;
    }
    EXPECT_LT(updates[12].measured, 5000000);
}

// A restart keeps the correction last answered while it measures the rate anew, and estimates
// from it: the proportional term in force counts, not the integral alone.
TEST(QvtkServo, ARestartMeasuresAtTheCorrectionInForce) {
    qvtk::ServoSettings settings;
    settings.stepThreshold = 1000000;
    qvtk::PiServo servo(settings, 0);
    EXPECT_EQ(servo.sample(0, 0).correction, 0);
    EXPECT_NEAR(servo.sample(1000, second).correction, -1000, 1e-9);
    EXPECT_NEAR(servo.sample(500, 2 * second).correction, -1000 - 0.7 * 500 - 0.3 * 500, 1e-9);
    qvtk::ServoAnswer answer = servo.sample(5000000, 3 * second);
    EXPECT_EQ(answer.state, ServoState::unlocked);
    EXPECT_NEAR(answer.correction, -1500, 1e-9);
    answer = servo.sample(5000100, 4 * second);
    EXPECT_EQ(answer.state, ServoState::jump);
    EXPECT_EQ(answer.step, -5000100);
    EXPECT_NEAR(answer.correction, -1600, 1e-9);
}

// The rate is estimated over the time between the two first updates, whatever the update rate;
// two updates at one time tell nothing and start over.
TEST(QvtkServo, TheEstimateUsesTheTimeBetweenUpdates) {
    // At 8 updates a second the gains per second are those of 1 Hz: the loop takes as long.
    SimulatedClock clock{0, 1000};
    const std::vector<Update> updates = follow(clock, {}, 480, second / 8);
    EXPECT_NEAR(updates[1].correction, -1000, 1e-6);
    EXPECT_LE(llabs(updates.back().measured), 1);

    qvtk::PiServo servo({}, 0);
    EXPECT_EQ(servo.sample(100, 5 * second).state, ServoState::unlocked);
    EXPECT_EQ(servo.sample(900, 5 * second).state, ServoState::unlocked);
    const qvtk::ServoAnswer answer = servo.sample(1000, 6 * second);
    EXPECT_EQ(answer.state, ServoState::locked);
    EXPECT_NEAR(answer.correction, -100, 1e-9);
}

// While the clock cannot follow, the correction stays at the limit and the integral does not run
// away: once the offsets come back, the correction is where the integral stood.
TEST(QvtkServo, AClampedCorrectionIsNotIntegrated) {
    qvtk::ServoSettings settings;
    settings.maxCorrection = 500000;
    qvtk::PiServo servo(settings, -1234);
    servo.sample(0, 0);
    EXPECT_NEAR(servo.sample(0, second).correction, -1234, 1e-9);
    for (int i = 2; i < 7; ++i) {
        const qvtk::ServoAnswer answer = servo.sample(1000000, i * second);
        EXPECT_TRUE(answer.clamped);
        EXPECT_EQ(answer.correction, -500000);
    }
    const qvtk::ServoAnswer answer = servo.sample(0, 7 * second);
    EXPECT_FALSE(answer.clamped);
    EXPECT_NEAR(answer.correction, -1234, 1e-9);

    // A rate beyond the limit is estimated as the limit.
    SimulatedClock clock{0, 600000};
    const std::vector<Update> updates = follow(clock, settings, 3);
    EXPECT_TRUE(updates[1].clamped);
    EXPECT_EQ(updates[1].correction, -500000);
}

// The servo starts from the correction in force, and answers it until its estimate.
TEST(QvtkServo, StartsFromTheCorrectionInForce) {
    SimulatedClock clock{0, 5000, -4000};
    const std::vector<Update> updates = follow(clock, {}, 30);
    EXPECT_EQ(updates[0].correction, -4000);
    EXPECT_NEAR(updates[1].correction, -5000, 1e-6);
    EXPECT_LE(llabs(updates.back().measured), 1);
}

// With noisy readings the PI follows the noise and no more: the true offset's RMS stays within a
// small multiple of the noise's (25 ns uniform in ±50 ns; the defaults' loop passes it on ~1.3-fold).
TEST(QvtkServo, NoisyReadingsSettleWithinTheirNoise) {
    SimulatedClock clock{3e6, -25000};
    std::vector<double> trueOffsets;
    follow(clock, {}, 400, second, {}, 50, &trueOffsets);
    double squares = 0;
    for (size_t i = 20; i < trueOffsets.size(); ++i) {
        squares += trueOffsets[i] * trueOffsets[i];
    }
    const double rms = sqrt(squares / double(trueOffsets.size() - 20));
    EXPECT_LT(rms, 2 * 50 / sqrt(3.0));
    EXPECT_NEAR(clock.correction, 25000, 30);
}

struct LockCase {
    std::vector<int64_t> offsets;
    int64_t threshold;
    size_t run;
    bool locked;
    size_t first;
};

TEST(QvtkFollowFigures, LockIsTheFirstRunOfOffsetsWithinTheThreshold) {
    const LockCase cases[] = {
        {{5000, 900, -1000, 10, 2000, 1, 2, 3}, 1000, 3, true, 1},
        {{5000, 900, -1001, 10, 2000, 1, 2, 3}, 1000, 3, true, 5},
        {{5000, 900, -1001, 10, 2000, 1, 2}, 1000, 3, false, 0},
        {{1, 2}, 1000, 2, true, 0},
        {{}, 1000, 1, false, 0},
        {{INT64_MIN, 0}, INT64_MAX - 1, 1, true, 1},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.offsets));
        const qvtk::Lock lock = qvtk::findLock(c.offsets, c.threshold, c.run);
        EXPECT_EQ(lock.locked, c.locked);
        if (c.locked) {
            EXPECT_EQ(lock.first, c.first);
            EXPECT_EQ(lock.known, c.first + c.run - 1);
        }
    }
}

TEST(QvtkFollowFigures, OffsetsSummariseByRmsAndNearestRankPercentilesOfTheirMagnitudes) {
    qvtk::OffsetSummary summary = qvtk::summariseOffsets({3, -4});
    EXPECT_EQ(summary.count, 2u);
    EXPECT_NEAR(summary.rms, sqrt(12.5), 1e-12);
    EXPECT_NEAR(summary.mean, -0.5, 1e-12);
    EXPECT_EQ(summary.max, 4);
    EXPECT_EQ(summary.p50, 3);
    EXPECT_EQ(summary.p99, 4);

    std::vector<int64_t> hundred;
    for (int64_t i = 100; i >= 1; --i) {
        hundred.push_back(i % 2 ? i : -i);
    }
    summary = qvtk::summariseOffsets(hundred);
    EXPECT_EQ(summary.p50, 50);
    EXPECT_EQ(summary.p90, 90);
    EXPECT_EQ(summary.p95, 95);
    EXPECT_EQ(summary.p99, 99);
    EXPECT_EQ(summary.max, 100);
    EXPECT_EQ(qvtk::magnitudePercentile({7}, 1), 7);
    EXPECT_EQ(qvtk::magnitudePercentile({}, 50), 0);
    EXPECT_EQ(qvtk::summariseOffsets({INT64_MIN}).max, INT64_MAX);
    EXPECT_EQ(qvtk::summariseOffsets({}).count, 0u);

    const qvtk::CorrectionSummary corrections = qvtk::summariseCorrections({1, 2, 3, 4});
    EXPECT_NEAR(corrections.mean, 2.5, 1e-12);
    EXPECT_NEAR(corrections.stddev, sqrt(1.25), 1e-12);
}

} // namespace
