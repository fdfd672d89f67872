/*
 * Checks a keeper by setting corrections, stepping its clock and measuring both against
 * CLOCK_MONOTONIC_RAW. In a real run, one process drives the keeper and sends each figure as a
 * small text record. The qvtk process parses the records into a report, lets the custody restore
 * the clocks once the keeper's process has ended, and only then writes the figures and chooses the
 * exit status. A dry run makes the same sequence of keeper calls within qvtk's own process, with
 * recording hooks installed, and lists the recorded calls without measuring. The text formats are
 * a contract between the two sides: the sender's snprintf and the reader's sscanf must change
 * together.
 */
#include "verify.h"

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>

#include "clock_custody.h"
#include "cross_read.h"
#include "custody_hooks.h"
#include "custody_run.h"
#include "failure.h"
#include "hooks.h"
#include "keeper.h"
#include "keeper_child.h"
#include "locations/kronel_locations.h"
#include "qverr/scoped_status.h"
#include "qvtime/interface_time.h"
#include "sampling.h"

namespace qvtk {

namespace {

using qvtime::nsPerSecond;

// The records of verify's own, from the keeper's process to qvtk.
enum VerifyRecordKind : char {
    // These values must stay distinct from the kinds ClockCustody::handles accepts:
    // VerifyReport::take asks it first, so a shared letter would never reach verify's own switch.
    verifyName = 'n',            // text: the keeper's display name
    verifyCorrectionFound = 'c', // value: the correction the keeper reported before initialisation
    verifyInitialOffset = 'i',   // text: ns
    verifyFrequency = 'f',       // text: requested rate achieved windows uncertainty passed
    verifyStep = 't',            // text: requested error passed
    verifyWindows = 'w',         // text: median min count, of every read window so far
    verifyRestored = 'r',        // text: correctionChanged correction correctionOk netStep stepOk
};

inline int64_t rawNow() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return qvtime::toNanoseconds(now);
}

void sleepFor(double seconds) {
    if (seconds <= 0) {
        return;
    }
    // Splits whole seconds from the fraction: 2.25 becomes 2 s and 250000000 ns.
    struct timespec wait = {time_t(seconds), long((seconds - floor(seconds)) * 1e9)};
    // On EINTR nanosleep has written the time still to go into wait, so the loop sleeps only the
    // remainder and a signal does not shorten the pause.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// Only negative codes count as failure; zero and positive codes pass.
void throwIfFailed(const qverr_StatusRecord& status, const std::string& call) {
    if (status.code < 0) {
        throw Failure(exitCallFailed, call + " failed", status);
    }
}

// Built once in runVerify and copied into both the Verifier and the VerifyReport, so the
// tolerances that decide a verdict are the ones printed beside it. The interval is in seconds, the
// rate tolerance in ppb and the step tolerance in ns.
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

// The sign is always printed, also for zero ("+0"). Callers that want a bare magnitude, such as a
// tolerance after ±, drop the first character with substr(1), which is right only because that
// sign is there.
std::string signedText(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%+.*f", decimals, value);
    return text;
}

// Where a step landed against its target, ns; a clock holding garbage must not overflow the
// arithmetic, and fails every tolerance instead.
double stepError(const RawSample& before, const RawSample& after, int64_t offset) {
    // Compares the clock's offset from the raw clock before and after, so the time that passes
    // between the samples cancels out. With keeper 5000 and raw 2000 before, the offset is 3000;
    // with keeper 1000009100 and raw 6000 after, it is 1000003100. The clock moved 1000000100, so
    // a requested step of 1000000000 has an error of 100 ns.
    int64_t offsetBefore = 0, offsetAfter = 0, moved = 0, error = 0;
    if (difference(before.keeperTime, before.raw, &offsetBefore) &&
        difference(after.keeperTime, after.raw, &offsetAfter) &&
        difference(offsetAfter, offsetBefore, &moved) && difference(moved, offset, &error)) {
        return double(error);
    }
    return HUGE_VAL;
}

// The measuring run over one initialised keeper, in the keeper's process: every figure goes to
// qvtk as soon as it is measured, so that a run that ends early is reported as far as it got.
class Verifier {
public:
    Verifier(const Exports& exports, const Settings& settings, ChildChannel& channel)
        : exports_(exports), settings_(settings), channel_(channel) {}

    // The first correction must be 0, as verifyCorrections ensures: its rate is the baseline for
    // the others, which removes the clock's own rate error from the figures. With a baseline of
    // -12000 ppb, a rate of 88100 after a correction of 100000 gives 100100 achieved, an error of
    // 100. The baseline entry itself has 0 achieved by definition and so passes; the final 0 tests
    // whether the clock comes back to that baseline.
    void measureCorrections(const std::vector<int32_t>& corrections) {
        for (int32_t correction : corrections) {
            setCorrection(correction);
            // Measured only after the write: some clocks jump when their frequency is written.
            pause(std::min(0.25, settings_.interval / 4));
            const RawSample first = sample();
            pause(settings_.interval);
            const RawSample second = sample();
            const double elapsed = double(second.raw - first.raw);
            FrequencyFigure figure{};
            figure.requested = correction;
            figure.rate = rateBetween(first, second);
            figure.achieved = frequencies_.empty() ? 0 : figure.rate - frequencies_.front().rate;
            // A sample's raw time is the middle of its window, so it can be wrong by at most half
            // the window, and the two ends may err in opposite directions. Windows of 4000 and
            // 6000 ns over 2 s give 5000 / 2e9 * 1e9 = 2500 ppb.
            figure.windows = double(first.window + second.window) / 2 / elapsed * 1e9;
            // The achieved figure is a difference of two rates, so the baseline's possible error
            // is added to this measurement's own. The baseline has nothing to add.
            figure.uncertainty = figure.windows + (frequencies_.empty() ? 0 : frequencies_.front().windows);
            // The verdict looks at the error alone; the uncertainty is reported beside it and does
            // not widen the tolerance.
            figure.passed = fabs(figure.achieved - correction) <= settings_.rateTolerance;
            // Stored before the next correction because later figures read front() as their
            // baseline, and measureSteps reads back() for the rate then in force.
            frequencies_.push_back(figure);
            char text[256];
            // 17 significant digits let a double survive the trip through text unchanged, so the
            // reader gets the very value the verdict was based on.
            snprintf(text, sizeof text, "%d %.17g %.17g %.17g %.17g %d", int(figure.requested), figure.rate,
                     figure.achieved, figure.windows, figure.uncertainty, int(figure.passed));
            channel_.send(verifyFrequency, 0, 0, text);
            sendWindows();
        }
    }

    // Steps after the last correction, at whose rate the clock runs between the two samples.
    void measureSteps(const std::vector<int64_t>& offsets) {
        const double rate = frequencies_.empty() ? 0 : frequencies_.back().rate;
        for (int64_t offset : offsets) {
            const RawSample before = sample();
            step(offset);
            const RawSample after = sample();
            // What the clock gains by its rate alone between the samples, which is no part of the
            // step's error. At 5000 ppb over 1 ms of raw time that is 5000 * 1000000 / 1e9 = 5 ns.
            const double drift = rate * double(after.raw - before.raw) / 1e9;
            StepFigure figure{};
            figure.requested = offset;
            figure.error = stepError(before, after, offset) - drift;
            // An infinite or NaN error fails here, since neither compares as less than or equal to
            // a finite tolerance. That covers stepError's HUGE_VAL and an infinite drift taken
            // from an overflowed rate.
            figure.passed = fabs(figure.error) <= double(settings_.stepTolerance);
            char text[128];
            snprintf(text, sizeof text, "%lld %.17g %d", static_cast<long long>(figure.requested),
                     figure.error, int(figure.passed));
            channel_.send(verifyStep, 0, 0, text);
            sendWindows();
        }
    }

    // Puts back, through the keeper, the correction it reported before initialisation and steps
    // back what was stepped; qvtk then puts back what the kernel held, whatever the keeper did.
    void restore(int32_t original) {
        // Runs after a failed measurement as well, so it undoes only what the members say was
        // done. A failed status is recorded instead of thrown: a correction that cannot be put
        // back must not keep the step from being undone, nor the record from being sent.
        KeeperRestore restore;
        restore.correctionChanged = correctionChanged_;
        restore.correction = original;
        restore.netStep = netStep_;
        if (correctionChanged_) {
            qverr::LocalStatus status;
            channel_.call("qvkrmtk_setCorrectionPerSecond",
                          [&]() { exports_.setCorrectionPerSecond(original, &status); });
            restore.correctionRestored = status.code >= 0;
        }
        if (netStep_ != 0) {
            qverr::LocalStatus status;
            // One step undoes the sum of those that succeeded: after +1000000000 and -500000000
            // this asks for -500000000.
            channel_.call("qvkrmtk_snapTime", [&]() { exports_.snapTime(-netStep_, &status); });
            restore.timeRestored = status.code >= 0;
        }
        channel_.send(verifyRestored, 0, 0, encodeRestore(restore));
    }

private:
    void pause(double seconds) {
        // The span's limit grows with the pause, 2000 ms plus the allowance for a pause of 2 s,
        // because a user can choose an interval longer than any fixed limit.
        channel_.beginSpan(long(seconds * 1000) + idleAllowanceMs, "the pause between two reads");
        sleepFor(seconds);
        channel_.endSpan();
    }

    void sendWindows() {
        // Taken over every window since the run began, not just the last sample's, so each record
        // replaces the one before it and the reader keeps the latest.
        const Spread spread = spreadOf(windows_);
        channel_.send(verifyWindows, 0, 0,
                      std::to_string(spread.median) + " " + std::to_string(spread.min) + " " +
                          std::to_string(windows_.size()));
    }

    RawSample sample() {
        qverr::LocalStatus status;
        RawSample best{};
        // One run for all the reads of a sample: a record between two reads would widen their windows.
        channel_.beginSpan(callAllowanceMs, "qvkrmtk_getTime");
        const bool read = bestRawSample(exports_.getTime, settings_.reads, &status, &best, &windows_);
        channel_.returnedFrom("qvkrmtk_getTime");
        channel_.endSpan();
        if (!read) {
            throwIfFailed(status, "qvkrmtk_getTime");
        }
        return best;
    }

    void setCorrection(int32_t correction) {
        qverr::LocalStatus status;
        // Set before the call, so that a write reported as failed is still followed by an attempt
        // to put the correction back, in case it took effect.
        correctionChanged_ = true;
        channel_.call("qvkrmtk_setCorrectionPerSecond",
                      [&]() { exports_.setCorrectionPerSecond(correction, &status); });
        throwIfFailed(status, "qvkrmtk_setCorrectionPerSecond(" + std::to_string(correction) + ")");
    }

    void step(int64_t offset) {
        qverr::LocalStatus status;
        channel_.call("qvkrmtk_snapTime", [&]() { exports_.snapTime(offset, &status); });
        throwIfFailed(status, "qvkrmtk_snapTime(" + std::to_string(offset) + ")");
        // Counted only after success, unlike correctionChanged_: taking back a step that never
        // happened would itself move the clock.
        netStep_ += offset;
    }

    // Refers to the Keeper's own exports, so the Keeper must outlive the Verifier; verifyInChild
    // resets it only after the Verifier's scope has closed.
    const Exports& exports_;
    Settings settings_;
    ChildChannel& channel_;
    std::vector<int64_t> windows_;
    std::vector<FrequencyFigure> frequencies_;
    bool correctionChanged_ = false;
    int64_t netStep_ = 0;
};

// One step in each direction, 1 s forward and then half a second back. They do not cancel out, so
// 500000000 ns are left for the restore to undo.
const std::vector<int64_t> stepOffsets = {nsPerSecond, -nsPerSecond / 2};

// The correction in force when verify starts, read before initialisation (which may reset it); a
// keeper that answers from memory reports what it remembers. qvtk records what the kernel holds.
int32_t correctionFound(const Exports& exports) {
    qverr::LocalStatus status;
    int32_t correction = 0;
    exports.getCorrectionPerSecond(&correction, &status);
    // A failed read gives 0 and does not end the run, so 0 is then also the correction that is put
    // back at the end.
    return status.code < 0 ? 0 : correction;
}

// The best of the reads against CLOCK_REALTIME, through the keeper's cross-timestamped read where
// it has one.
void sendInitialOffset(const Exports& exports, long reads, ChildChannel& channel) {
    qverr::LocalStatus status;
    // At least one read is made even when reads is zero or negative, so the series is not
    // summarised without a single attempt.
    SampleSeries series(size_t(std::max(1L, reads)));
    MethodTally methods;
    const char* call = acrossRealtimeCall(exports);
    channel.beginSpan(callAllowanceMs, call);
    bool read = true;
    for (long i = 0; i < std::max(1L, reads) && read; ++i) {
        // The first failed read ends the loop, and its status is thrown only after the span has
        // been closed.
        read = sampleAcrossRealtime(exports, &status, series, methods);
    }
    channel.returnedFrom(call);
    channel.endSpan();
    throwIfFailed(status, call);
    // The offset travels as text and the method of the last read as the record's value;
    // VerifyReport::take unpacks them the same way.
    channel.send(verifyInitialOffset, 0, methods.last(), std::to_string(series.summarise().bestOffset));
}

// The keeper's process: loads and initialises the keeper for real behind the custody hooks,
// measures, puts back what it can through the keeper, finalises it.
void verifyInChild(const Options& options, const std::string& path, const Settings& settings,
                   StepInFlight* inFlight, ChildChannel& channel) {
    // Both live outside the try block so that the keeper is finalised after a failure too, and the
    // failure is thrown on only after that.
    std::unique_ptr<Keeper> keeper;
    std::unique_ptr<Failure> failure;
    try {
        channel.call("loading the keeper", [&]() { keeper = std::make_unique<Keeper>(path); });
        const Exports& exports = keeper->exports();
        keeper->requireExports();
        requireRecordingHooks(exports, "qvtk verify --yes");
        channel.call("qvkrmtk_getAPIVersion", [&]() { keeper->requireContract(); });
        std::string name;
        channel.call("qvkrmtk_getName", [&]() { name = keeper->name(); });
        channel.send(verifyName, 0, 0, name);
        // The hooks must be in place before initialisation, which may already write a clock; a
        // write made earlier would bypass the custody.
        channel.call("the hook setters", [&]() { installCustodyHooks(exports, channel, inFlight); });
        int32_t original = 0;
        channel.call("qvkrmtk_getCorrectionPerSecond", [&]() { original = correctionFound(exports); });
        channel.send(verifyCorrectionFound, 0, original, "");
        // For real: a configuration's seedWithOsTime sets the clock here.
        channel.call(exports.initializeWithPluginConfig ? "qvkrmtk_initializeWithPluginConfig"
                                                        : "qvkrmtk_initialize",
                     [&]() { keeper->initialise(options.config ? &*options.config : nullptr); });
        // Measured before the first correction or step, since either would alter the offset that
        // initialisation left behind.
        sendInitialOffset(exports, settings.reads, channel);
        Verifier verifier(exports, settings, channel);
        // A Failure during measuring is caught here, where the verifier still exists and knows
        // what it changed, so that restore runs before the failure goes further.
        try {
            verifier.measureCorrections(
                verifyCorrections(exports.getMinCorrectionPerSecond(), exports.getMaxCorrectionPerSecond()));
            verifier.measureSteps(stepOffsets);
        } catch (const Failure& thrown) {
            failure = std::make_unique<Failure>(thrown);
        }
        verifier.restore(original);
    } catch (const Failure& thrown) {
        failure = std::make_unique<Failure>(thrown);
    }
    if (keeper) {
        // Destroying the Keeper is what finalises it. It comes after restore, which still needs
        // the keeper's exports.
        channel.call("qvkrmtk_finalize", [&]() { keeper.reset(); });
    }
    if (failure) {
        throw *failure;
    }
}

// What qvtk learns of the run from the keeper's process, and writes.
class VerifyReport : public ChildWatcher {
public:
    VerifyReport(const Settings& settings, ClockCustody& custody) : settings_(settings), custody_(custody) {}

    void take(const Record& record) override {
        if (ClockCustody::handles(record.kind)) {
            custody_.take(record);
            return;
        }
        switch (record.kind) {
        case verifyName:
            name_ = record.text;
            hasName_ = true;
            break;
        case verifyCorrectionFound:
            correctionFound_ = int32_t(record.value);
            hasCorrectionFound_ = true;
            break;
        case verifyInitialOffset:
            initialOffset_ = strtoll(record.text.c_str(), nullptr, 10);
            initialOffsetMethod_ = int32_t(record.value);
            hasInitialOffset_ = true;
            break;
        case verifyFrequency: {
            FrequencyFigure f{};
            int requested = 0, passed = 0;
            // All six fields must parse or the record is dropped, which keeps half-filled figures
            // out of the verdict. The order is that of the snprintf in measureCorrections.
            if (sscanf(record.text.c_str(), "%d %lg %lg %lg %lg %d", &requested, &f.rate, &f.achieved,
                       &f.windows, &f.uncertainty, &passed) == 6) {
                f.requested = requested;
                f.passed = passed != 0;
                frequencies_.push_back(f);
            }
            break;
        }
        case verifyStep: {
            StepFigure s{};
            long long requested = 0;
            int passed = 0;
            if (sscanf(record.text.c_str(), "%lld %lg %d", &requested, &s.error, &passed) == 3) {
                s.requested = requested;
                s.passed = passed != 0;
                steps_.push_back(s);
            }
            break;
        }
        case verifyWindows: {
            long long median = 0, min = 0, count = 0;
            if (sscanf(record.text.c_str(), "%lld %lld %lld", &median, &min, &count) == 3) {
                // The record holds no value for Spread's third member, so the median is repeated
                // there; the report reads only median and min.
                windows_ = {min, median, median};
                reads_ = count;
            }
            break;
        }
        case verifyRestored:
            decodeRestore(record.text, &restore_);
            break;
        default:
            break;
        }
    }

    bool answer(const Record& record, pid_t child, bool* stop, std::string* why) override {
        return custody_.answer(record, child, stop, why);
    }

    bool passed() const {
        const auto frequencyPassed = [](const FrequencyFigure& f) { return f.passed; };
        const auto stepPassed = [](const StepFigure& s) { return s.passed; };
        // No frequency figure means not passed. An empty list of steps satisfies all_of, so this
        // alone does not prove that the steps were measured; runVerify hands the child's outcome
        // to custodyExit along with it.
        return !frequencies_.empty() &&
               std::all_of(frequencies_.begin(), frequencies_.end(), frequencyPassed) &&
               std::all_of(steps_.begin(), steps_.end(), stepPassed);
    }

    void writeHead(Output& out) const {
        if (hasName_) {
            out.text("name", name_);
        }
        if (hasCorrectionFound_) {
            out.number("correctionFound", correctionFound_);
        }
        if (hasInitialOffset_) {
            if (out.json()) {
                out.number("initialOffset", initialOffset_);
                out.text("initialOffsetMethod", methodKey(initialOffsetMethod_));
            } else {
                out.line("initial offset: " + std::to_string(initialOffset_) +
                         " ns (the keeper's clock minus CLOCK_REALTIME right after initialisation, read by " +
                         methodText(initialOffsetMethod_) + ")");
            }
        }
        // The initial offset is sent once initialisation has succeeded, so without it nothing was
        // measured and the measuring settings would describe nothing. writeFigures applies the
        // same test.
        if (!hasInitialOffset_) {
            return;
        }
        if (out.json()) {
            out.decimal("interval", settings_.interval, 3);
            out.number("readsPerEnd", settings_.reads);
        } else {
            out.line("interval: " + signedText(settings_.interval, 3).substr(1) + " s, best of " +
                     std::to_string(settings_.reads) + " reads at each end");
        }
    }

    // JSON: the figures as objects; text: one PASS or FAIL line per figure. Nothing when the run
    // ended before it measured.
    void writeFigures(Output& out) const {
        if (!hasInitialOffset_) {
            return;
        }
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
        out.line("read window: " + std::to_string(windows_.median) + " ns (median of " +
                 std::to_string(reads_) + " reads between two CLOCK_MONOTONIC_RAW reads)");
    }

    void writeKeeperRestore(Output& out) const { qvtk::writeKeeperRestore(restore_, out); }

private:
    void writeJson(Output& out) const {
        out.beginArray("frequency");
        for (const FrequencyFigure& f : frequencies_) {
            out.beginObject(nullptr);
            out.number("requested", f.requested);
            out.decimal("achieved", f.achieved, 1);
            // Rounded for output only, while passed was decided on the full value: an error of
            // 500.04 against a tolerance of 500 prints as 500.0 with passed false.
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
        out.number("readWindow", windows_.median);
        out.number("readWindowMin", windows_.min);
        out.number("reads", reads_);
    }

    Settings settings_;
    ClockCustody& custody_;
    std::string name_;
    bool hasName_ = false;
    int32_t correctionFound_ = 0;
    bool hasCorrectionFound_ = false;
    int64_t initialOffset_ = 0;
    int32_t initialOffsetMethod_ = hostBracketMethod;
    bool hasInitialOffset_ = false;
    std::vector<FrequencyFigure> frequencies_;
    std::vector<StepFigure> steps_;
    Spread windows_{0, 0, 0};
    int64_t reads_ = 0;
    KeeperRestore restore_;
};

int dryRun(const Options& options, Keeper& keeper, Output& out) {
    const Exports& exports = keeper.exports();
    refuseClockSteeringConfig(options, "qvtk verify --dry-run");
    // Installed before initialise, so that clock writes made during initialisation are recorded
    // too.
    installRecordingHooks(exports);
    const int32_t original = correctionFound(exports);
    keeper.initialise(options.config ? &*options.config : nullptr);
    qverr::LocalStatus status;
    // The same corrections, steps and undoing as a real run, without the pauses and samples, so a
    // change to the real sequence needs its counterpart here.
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

// The exports, the hook support and the contract are checked in that order before the keeper is
// asked for its name or initialised, so an unsuitable keeper is turned away before anything is
// recorded.
int runDryRun(const Options& options, Output& out) {
    Keeper keeper(keeperPath(options.keeper));
    keeper.requireExports();
    requireRecordingHooks(keeper.exports(), "qvtk verify --dry-run");
    keeper.requireContract();
    out.text("file", keeper.path());
    out.text("name", keeper.name());
    return dryRun(options, keeper, out);
}

} // namespace

bool bestRawSample(qvkrmtk_GetTimeFn getTime, long n, qverr_StatusRecord* status, RawSample* best,
                   std::vector<int64_t>* windows) {
    // The keeper's clock was read somewhere between the two raw reads, so the narrowest window
    // pins that moment best. Raw reads of 1000 and 1600 give a window of 600 and a midpoint of
    // 1300, at most 300 ns off. Of equal windows the earliest is kept.
    bool found = false;
    for (long i = 0; i < n; ++i) {
        int64_t keeperTime = 0;
        const int64_t before = rawNow();
        getTime(&keeperTime, status);
        const int64_t after = rawNow();
        if (status->code < 0) {
            // Windows of the earlier reads stay in the list, and best may already hold one of
            // them, so a caller must not use best after false.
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
    // With 2000000000 ns of raw time and 2000200000 ns on the keeper, the rate is 200000 /
    // 2000000000 * 1e9 = 100000 ppb. A keeper difference that overflows gives HUGE_VAL, which
    // fails any finite tolerance, and raw time that did not advance gives 0 in place of a division
    // by zero.
    const double raw = double(second.raw - first.raw);
    int64_t moved = 0;
    if (!difference(second.keeperTime, first.keeperTime, &moved)) {
        return HUGE_VAL;
    }
    const double keeper = double(moved);
    return raw > 0 ? (keeper - raw) / raw * 1e9 : 0;
}

std::vector<int32_t> verifyCorrections(int32_t min, int32_t max) {
    // The upper limit is applied first, then a lower limit that is never above 0. For a range of
    // -200000 to 50000 the sequence becomes 0, 50000, -200000, 0.
    const auto within = [&](int32_t value) { return std::max(std::min(value, max), std::min(min, 0)); };
    // With a negative maximum no positive correction is possible, so only the baseline and one
    // comparison with it remain.
    if (max < 0) {
        return {0, 0};
    }
    return {0, within(100000), within(-250000), 0};
}

int runVerify(const Options& options, Output& out) {
    if (options.dryRun) {
        return runDryRun(options, out);
    }
    // phc2sys would steer CLOCK_REALTIME from outside the keeper's process, where no hook sees it
    // and nothing puts it back.
    refuseClockSteeringConfig(options, "qvtk verify");
    const Settings settings{options.intervalGiven ? options.interval : verifyDefaultInterval,
                            options.rateTolerance.value_or(verifyDefaultRateTolerance),
                            options.stepTolerance.value_or(verifyDefaultStepTolerance),
                            options.samplesGiven ? options.samples : verifyDefaultReads};
    const std::string path = keeperPath(options.keeper);
    out.text("file", path);
    // A closed standard error (qvtk verify ... 2>&1 | head) must not end qvtk before it has put
    // the clocks back, nor the keeper's process, whose log lines go there too.
    signal(SIGPIPE, SIG_IGN);
    // Created before the keeper's process starts, because that process needs inFlight() and the
    // report passes custody records on from the first one.
    ClockCustody custody(KronelLocations(false).runtimeDir(), "qvtk verify");
    VerifyReport report(settings, custody);
    // Held until the clocks are back: a signal meanwhile waits, and is reported.
    WatchSignals signals;
    ChildOutcome outcome = runKeeperChild(
        [&](ChildChannel& channel) { verifyInChild(options, path, settings, custody.inFlight(), channel); },
        report, signals);
    // Every process of the keeper is gone: nothing can write a clock after this.
    const bool restored = custody.restore();
    // Collects signals that arrived during the restore before interruption() is read, so they
    // count in the outcome as well.
    signals.takePending();
    outcome.interruptedBy = WatchSignals::interruption();
    // The results are written only now, so output that stalls cannot delay putting the clocks
    // back.
    report.writeHead(out);
    report.writeFigures(out);
    report.writeKeeperRestore(out);
    custody.write(out);
    return custodyExit("qvtk verify", restored, outcome, custody, report.passed(), out);
}

} // namespace qvtk
