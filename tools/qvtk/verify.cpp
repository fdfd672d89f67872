#include "verify.h"

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cross_read.h"
#include "failure.h"
#include "hooks.h"
#include "keeper.h"
#include "qverr/scoped_status.h"
#include "qvtime/interface_time.h"
#include "sampling.h"

namespace qvtk {

namespace {

using qvtime::nsPerSecond;

inline int64_t rawNow() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return qvtime::toNanoseconds(now);
}

// The first of SIGINT, SIGTERM and SIGHUP that arrived while verify had the clock changed.
volatile sig_atomic_t interruptedBy = 0;

void onSignal(int signal) {
    if (!interruptedBy) {
        interruptedBy = signal;
    }
}

// Catches the signals that end a program from a terminal or a service manager for as long as
// verify runs, so that it can put back what it changed first.
class SignalCatcher {
public:
    SignalCatcher() {
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < count; ++i) {
            sigaction(signals[i], &action, &previous_[i]);
        }
    }
    ~SignalCatcher() {
        for (size_t i = 0; i < count; ++i) {
            sigaction(signals[i], &previous_[i], nullptr);
        }
    }
    SignalCatcher(const SignalCatcher&) = delete;
    SignalCatcher& operator=(const SignalCatcher&) = delete;

private:
    static constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};
    static constexpr size_t count = sizeof signals / sizeof signals[0];
    struct sigaction previous_[count];
};

struct Interrupted {};

void stopIfInterrupted() {
    if (interruptedBy) {
        throw Interrupted{};
    }
}

// Sleeps, or returns early once a signal has arrived.
void sleepFor(double seconds) {
    if (seconds <= 0) {
        return;
    }
    struct timespec wait = {time_t(seconds), long((seconds - floor(seconds)) * 1e9)};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR && !interruptedBy) {
    }
}

void throwIfFailed(const qverr_StatusRecord& status, const std::string& call) {
    if (status.code < 0) {
        throw Failure(exitCallFailed, call + " failed", status);
    }
}

struct Settings {
    double interval;
    double rateTolerance;
    int64_t stepTolerance;
    long reads;
};

struct FrequencyFigure {
    int32_t requested;
    double rate;        // against CLOCK_MONOTONIC_RAW, ppb
    double achieved;    // rate - the rate at the first correction of 0
    double windows;     // half the two read windows over the interval, ppb
    double uncertainty; // the most the windows of this measurement and the first can err, ppb
    bool passed;
};

struct StepFigure {
    int64_t requested;
    double error; // where the clock landed minus where it was asked to, ns
    bool passed;
};

std::string signedText(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%+.*f", decimals, value);
    return text;
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return std::to_string(signal);
    }
}

// Where a step landed against its target, ns; a clock holding garbage must not overflow the
// arithmetic, and fails every tolerance instead.
double stepError(const RawSample& before, const RawSample& after, int64_t offset) {
    int64_t offsetBefore = 0, offsetAfter = 0, moved = 0, error = 0;
    if (difference(before.keeperTime, before.raw, &offsetBefore) &&
        difference(after.keeperTime, after.raw, &offsetAfter) &&
        difference(offsetAfter, offsetBefore, &moved) && difference(moved, offset, &error)) {
        return double(error);
    }
    return HUGE_VAL;
}

// The measuring run over one initialised keeper. It remembers what it changed, so that restore()
// can undo it however the run ended.
class Verifier {
public:
    Verifier(const Exports& exports, const Settings& settings) : exports_(exports), settings_(settings) {}

    void measureCorrections(const std::vector<int32_t>& corrections) {
        for (int32_t correction : corrections) {
            setCorrection(correction);
            // Measured only after the write: some clocks jump when their frequency is written.
            sleepFor(std::min(0.25, settings_.interval / 4));
            stopIfInterrupted();
            const RawSample first = sample();
            sleepFor(settings_.interval);
            stopIfInterrupted();
            const RawSample second = sample();
            const double elapsed = double(second.raw - first.raw);
            FrequencyFigure figure{};
            figure.requested = correction;
            figure.rate = rateBetween(first, second);
            figure.achieved = frequencies_.empty() ? 0 : figure.rate - frequencies_.front().rate;
            figure.windows = double(first.window + second.window) / 2 / elapsed * 1e9;
            figure.uncertainty = figure.windows + (frequencies_.empty() ? 0 : frequencies_.front().windows);
            figure.passed = fabs(figure.achieved - correction) <= settings_.rateTolerance;
            frequencies_.push_back(figure);
        }
    }

    // Steps after the last correction, at whose rate the clock runs between the two samples.
    void measureSteps(const std::vector<int64_t>& offsets) {
        const double rate = frequencies_.empty() ? 0 : frequencies_.back().rate;
        for (int64_t offset : offsets) {
            stopIfInterrupted();
            const RawSample before = sample();
            step(offset);
            const RawSample after = sample();
            const double drift = rate * double(after.raw - before.raw) / 1e9;
            StepFigure figure{};
            figure.requested = offset;
            figure.error = stepError(before, after, offset) - drift;
            figure.passed = fabs(figure.error) <= double(settings_.stepTolerance);
            steps_.push_back(figure);
        }
    }

    // Puts back the correction found before initialisation and steps back what was stepped.
    // Never throws: what could not be restored is reported.
    void restore(int32_t original, Output& out) {
        std::string text = "restored:";
        if (out.json()) {
            out.beginObject("restored");
        }
        if (correctionChanged_) {
            qverr::LocalStatus status;
            exports_.setCorrectionPerSecond(original, &status);
            restoreFailed_ = restoreFailed_ || status.code < 0;
            if (out.json()) {
                out.number("correction", original);
                out.flag("correctionRestored", status.code >= 0);
            }
            text += " correction " + std::to_string(original) + " ppb" + (status.code < 0 ? " FAILED" : "");
        }
        if (netStep_ != 0) {
            qverr::LocalStatus status;
            exports_.snapTime(-netStep_, &status);
            restoreFailed_ = restoreFailed_ || status.code < 0;
            if (out.json()) {
                out.number("steppedBack", -netStep_);
                out.flag("timeRestored", status.code >= 0);
            }
            text += std::string(correctionChanged_ ? "," : "") + " stepped back " +
                    std::to_string(-netStep_) + " ns" + (status.code < 0 ? " FAILED" : "");
        }
        if (out.json()) {
            out.end();
        } else if (correctionChanged_ || netStep_ != 0) {
            out.line(text);
        }
    }

    bool restoreFailed() const { return restoreFailed_; }

    bool passed() const {
        const auto frequencyPassed = [](const FrequencyFigure& f) { return f.passed; };
        const auto stepPassed = [](const StepFigure& s) { return s.passed; };
        return std::all_of(frequencies_.begin(), frequencies_.end(), frequencyPassed) &&
               std::all_of(steps_.begin(), steps_.end(), stepPassed);
    }

    // JSON: the figures as objects; text: one PASS or FAIL line per figure.
    void write(Output& out) const {
        if (out.json()) {
            writeJson(out);
            return;
        }
        for (const FrequencyFigure& f : frequencies_) {
            out.line(std::string(f.passed ? "PASS" : "FAIL") + " frequency " + std::to_string(f.requested) +
                     " ppb: achieved " + signedText(f.achieved, 1) + " ppb, error " +
                     signedText(f.achieved - f.requested, 1) + " ppb (tolerance ±" +
                     signedText(settings_.rateTolerance, 0).substr(1) + " ppb; rate against " +
                     "CLOCK_MONOTONIC_RAW " + signedText(f.rate, 1) + " ppb, measured within ±" +
                     signedText(f.uncertainty, 1).substr(1) + " ppb)");
        }
        for (const StepFigure& s : steps_) {
            out.line(std::string(s.passed ? "PASS" : "FAIL") + " step " + signedText(double(s.requested), 0) +
                     " ns: landed " + signedText(s.error, 0) + " ns from the target (tolerance ±" +
                     std::to_string(settings_.stepTolerance) + " ns)");
        }
        out.line("read window: " + std::to_string(windowSpread().median) + " ns (median of " +
                 std::to_string(windows_.size()) + " reads between two CLOCK_MONOTONIC_RAW reads)");
    }

private:
    void writeJson(Output& out) const {
        out.beginArray("frequency");
        for (const FrequencyFigure& f : frequencies_) {
            out.beginObject(nullptr);
            out.number("requested", f.requested);
            out.decimal("achieved", f.achieved, 1);
            out.decimal("error", f.achieved - f.requested, 1);
            out.decimal("tolerance", settings_.rateTolerance, 1);
            out.decimal("rate", f.rate, 1);
            out.decimal("uncertainty", f.uncertainty, 1);
            out.flag("passed", f.passed);
            out.end();
        }
        out.end();
        out.beginArray("steps");
        for (const StepFigure& s : steps_) {
            out.beginObject(nullptr);
            out.number("requested", s.requested);
            out.decimal("error", s.error, 0);
            out.number("tolerance", settings_.stepTolerance);
            out.flag("passed", s.passed);
            out.end();
        }
        out.end();
        const Spread windows = windowSpread();
        out.number("readWindow", windows.median);
        out.number("readWindowMin", windows.min);
        out.number("reads", int64_t(windows_.size()));
    }

    // The read windows of every sample so far; all 0 before the first read.
    Spread windowSpread() const { return windows_.empty() ? Spread{0, 0, 0} : spreadOf(windows_); }

    RawSample sample() {
        qverr::LocalStatus status;
        RawSample best{};
        if (!bestRawSample(exports_.getTime, settings_.reads, &status, &best, &windows_)) {
            throwIfFailed(status, "qvkrmtk_getTime");
        }
        return best;
    }

    void setCorrection(int32_t correction) {
        qverr::LocalStatus status;
        correctionChanged_ = true;
        exports_.setCorrectionPerSecond(correction, &status);
        throwIfFailed(status, "qvkrmtk_setCorrectionPerSecond(" + std::to_string(correction) + ")");
    }

    void step(int64_t offset) {
        qverr::LocalStatus status;
        exports_.snapTime(offset, &status);
        throwIfFailed(status, "qvkrmtk_snapTime(" + std::to_string(offset) + ")");
        netStep_ += offset;
    }

    const Exports& exports_;
    Settings settings_;
    std::vector<int64_t> windows_;
    std::vector<FrequencyFigure> frequencies_;
    std::vector<StepFigure> steps_;
    bool correctionChanged_ = false;
    int64_t netStep_ = 0;
    bool restoreFailed_ = false;
};

const std::vector<int64_t> stepOffsets = {nsPerSecond, -nsPerSecond / 2};

// The correction in force when verify starts, read before initialisation (which may reset it); a
// keeper that answers from memory reports what it remembers.
int32_t correctionFound(const Exports& exports) {
    qverr::LocalStatus status;
    int32_t correction = 0;
    exports.getCorrectionPerSecond(&correction, &status);
    return status.code < 0 ? 0 : correction;
}

// The best of the reads against CLOCK_REALTIME, through the keeper's cross-timestamped read where
// it has one.
void writeInitialOffset(const Exports& exports, long reads, Output& out) {
    qverr::LocalStatus status;
    SampleSeries series(size_t(std::max(1L, reads)));
    MethodTally methods;
    for (long i = 0; i < std::max(1L, reads); ++i) {
        if (!sampleAcrossRealtime(exports, &status, series, methods)) {
            throwIfFailed(status, acrossRealtimeCall(exports));
        }
    }
    const int64_t offset = series.summarise().bestOffset;
    if (out.json()) {
        out.number("initialOffset", offset);
        out.text("initialOffsetMethod", methodKey(methods.last()));
    } else {
        out.line("initial offset: " + std::to_string(offset) +
                 " ns (the keeper's clock minus CLOCK_REALTIME right after initialisation, read by " +
                 methodText(methods.last()) + ")");
    }
}

int dryRun(const Options& options, Keeper& keeper, Output& out) {
    const Exports& exports = keeper.exports();
    refuseClockSteeringConfig(options, "qvtk verify --dry-run");
    installRecordingHooks(exports);
    const int32_t original = correctionFound(exports);
    keeper.initialise(options.config ? &*options.config : nullptr);
    qverr::LocalStatus status;
    for (int32_t correction :
         verifyCorrections(exports.getMinCorrectionPerSecond(), exports.getMaxCorrectionPerSecond())) {
        exports.setCorrectionPerSecond(correction, &status);
        throwIfFailed(status, "qvkrmtk_setCorrectionPerSecond(" + std::to_string(correction) + ")");
    }
    int64_t net = 0;
    for (int64_t offset : stepOffsets) {
        exports.snapTime(offset, &status);
        throwIfFailed(status, "qvkrmtk_snapTime(" + std::to_string(offset) + ")");
        net += offset;
    }
    exports.setCorrectionPerSecond(original, &status);
    exports.snapTime(-net, &status);
    throwIfFailed(status, "restoring");
    writeRecordedCalls(out, "calls", "dry run: ");
    out.flag("dryRun", true);
    return exitSuccess;
}

} // namespace

bool bestRawSample(qvkrmtk_GetTimeFn getTime, long n, qverr_StatusRecord* status, RawSample* best,
                   std::vector<int64_t>* windows) {
    bool found = false;
    for (long i = 0; i < n; ++i) {
        int64_t keeperTime = 0;
        const int64_t before = rawNow();
        getTime(&keeperTime, status);
        const int64_t after = rawNow();
        if (status->code < 0) {
            return false;
        }
        const int64_t window = after - before;
        windows->push_back(window);
        if (!found || window < best->window) {
            *best = {keeperTime, before + window / 2, window};
            found = true;
        }
    }
    return found;
}

double rateBetween(const RawSample& first, const RawSample& second) {
    const double raw = double(second.raw - first.raw);
    int64_t moved = 0;
    if (!difference(second.keeperTime, first.keeperTime, &moved)) {
        return HUGE_VAL;
    }
    const double keeper = double(moved);
    return raw > 0 ? (keeper - raw) / raw * 1e9 : 0;
}

std::vector<int32_t> verifyCorrections(int32_t min, int32_t max) {
    const auto within = [&](int32_t value) { return std::max(std::min(value, max), std::min(min, 0)); };
    if (max < 0) {
        return {0, 0};
    }
    return {0, within(100000), within(-250000), 0};
}

int runVerify(const Options& options, Output& out) {
    Keeper keeper(keeperPath(options.keeper));
    if (options.dryRun) {
        keeper.requireExports();
        requireRecordingHooks(keeper.exports(), "qvtk verify --dry-run");
    }
    keeper.requireContract();
    out.text("file", keeper.path());
    out.text("name", keeper.name());
    if (options.dryRun) {
        return dryRun(options, keeper, out);
    }
    const Settings settings{options.intervalGiven ? options.interval : verifyDefaultInterval,
                            options.rateTolerance.value_or(verifyDefaultRateTolerance),
                            options.stepTolerance.value_or(verifyDefaultStepTolerance),
                            options.samplesGiven ? options.samples : verifyDefaultReads};
    const Exports& exports = keeper.exports();
    const SignalCatcher catcher;
    interruptedBy = 0;
    const int32_t original = correctionFound(exports);
    out.number("correctionFound", original);
    // For real: a configuration's seedWithOsTime sets the clock here.
    keeper.initialise(options.config ? &*options.config : nullptr);
    writeInitialOffset(exports, settings.reads, out);
    if (out.json()) {
        out.decimal("interval", settings.interval, 3);
        out.number("readsPerEnd", settings.reads);
    } else {
        out.line("interval: " + signedText(settings.interval, 3).substr(1) + " s, best of " +
                 std::to_string(settings.reads) + " reads at each end");
    }
    Verifier verifier(exports, settings);
    std::unique_ptr<Failure> failure;
    try {
        verifier.measureCorrections(
            verifyCorrections(exports.getMinCorrectionPerSecond(), exports.getMaxCorrectionPerSecond()));
        verifier.measureSteps(stepOffsets);
    } catch (const Interrupted&) {
    } catch (const Failure& thrown) {
        failure = std::make_unique<Failure>(thrown);
    }
    verifier.write(out);
    verifier.restore(original, out);
    if (failure) {
        throw *failure;
    }
    if (interruptedBy) {
        out.text("interrupted", signalName(interruptedBy));
        out.flag("passed", false);
        return 128 + interruptedBy;
    }
    if (verifier.restoreFailed()) {
        throw Failure(exitCallFailed, "verify could not restore the clock's correction or time");
    }
    const bool passed = verifier.passed();
    out.flag("passed", passed);
    return passed ? exitSuccess : exitOutOfTolerance;
}

} // namespace qvtk
