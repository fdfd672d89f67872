/*
 * Runs the table of keeper checks in order and reports a verdict for each one that may run. Every
 * check is a method of one CheckRun, which holds the loaded keeper and what earlier checks found
 * out: missing exports, the version problem, whether hooks are installed and whether
 * initialisation succeeded. Gates read that state, so an early failure closes the checks that
 * depend on it. Keeper calls go through the CheckProcess under a name, and the recording hooks
 * collect the clock calls the keeper makes, which checks clear between trials so that each verdict
 * rests on its own calls. The order of the table matters: later checks use limits, baselines and
 * state left by earlier ones.
 */
#include "checks.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "census.h"
#include "check_cross_timestamp.h"
#include "check_steering.h"
#include "cross_read.h"
#include "failure.h"
#include "hooks.h"
#include "keeper.h"
#include "qverr/codes.h"
#include "qverr/scoped_status.h"
#include "qvtime/interface_time.h"

namespace qvtk {

namespace {

constexpr int initialisationCycles = 1000;
// Healthy keepers take milliseconds per cycle; this leaves a slow machine, the sanitizers and an
// emulator a wide margin, and still ends a keeper whose every call takes seconds.
constexpr long cyclesAllowanceMs = 180000;

// Gives the code, its name in parentheses where one is known, and the JSON text unless that is the
// empty object.
std::string statusText(const qverr_StatusRecord& status) {
    const char* name = qverr_codeName(status.code);
    std::string text = std::to_string(status.code) + (name ? std::string(" (") + name + ")" : "");
    if (status.jsonBuffer && strcmp(status.jsonBuffer, "{}") != 0) {
        text += " " + std::string(status.jsonBuffer);
    }
    return text;
}

// The default argument is evaluated at each use, so callsText() shows what is recorded at that
// moment and has to come before clearRecordedCalls().
std::string callsText(const std::vector<RecordedCall>& calls = recordedCalls()) {
    std::string text;
    for (const RecordedCall& call : calls) {
        text += (text.empty() ? "" : ", ") + describe(call);
    }
    return text;
}

// The corrections whose way to the kernel is judged, those within the limits: the limits, either
// side of a whole tick and of a tick split, a fraction of a ppb's kernel units, and none.
const int64_t steeringCorrections[] = {250000, -250000, 100000, -100000, 12345, -12345, 1, -1, 0};
// A short pause that no clock running in step with CLOCK_MONOTONIC_RAW can hide in, and how
// often it is tried before a clock counts as not advancing (a step of the system clock by
// another program spoils one try).
constexpr long advanceSleepMs = 100;
constexpr int advanceTries = 3;
// The steps whose landing is judged: forward and back, each with a carry or borrow of nanoseconds.
constexpr int64_t stepOffsetNs = 1500000000;

// For 100 ms the request is 0 s and 100000000 ns. The sleep is relative, and an interrupted one
// writes the remainder back into left, so the loop sleeps only what is still due.
void sleepMs(long ms) {
    struct timespec left = {time_t(ms / 1000), (ms % 1000) * 1000000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

// The failures among the tries of one check: the first in full, the others by their label.
class Failures {
public:
    // The text must not be empty, since an empty first_ is what none() takes for no failure.
    // Failures labelled 1, -1 and 0 in that order give the text of 1 followed by "; -1, 0 failed
    // too".
    void add(const std::string& label, const std::string& text) {
        if (first_.empty()) {
            first_ = text;
        } else {
            others_ += (others_.empty() ? "" : ", ") + label;
        }
    }
    bool none() const { return first_.empty(); }
    std::string text() const { return first_ + (others_.empty() ? "" : "; " + others_ + " failed too"); }

private:
    std::string first_;
    std::string others_;
};

// What one step did, as the watching clock_gettime hook and the recording hooks saw it.
struct WatchedStep {
    bool failed = false;
    std::string status;
    std::vector<RecordedCall> calls;
    std::vector<ClockRead> reads;      // through the watching hook
    std::vector<ClockRead> readsAfter; // of the clocks it set, right after it
    int64_t duration = 0;              // ns
    bool timeRead = false;             // the keeper's time was read before and after it
    BracketedRead before{};
    BracketedRead after{};
    std::string unread; // why it was not
};

// Judges a step in order of evidence: a failing status decides at once, then the clock-setting
// calls if there were any, and only without them the keeper's own time before and after.
Judgement judgeWatchedStep(int64_t offset, const std::string& label, const WatchedStep& step) {
    if (step.failed) {
        return {false, label + " gives " + step.status};
    }
    // judgeStep clears this when no clock-setting call was made; its judgement then says nothing
    // about the step and is not used.
    bool stepped = false;
    const Judgement judgement =
        judgeStep(offset, step.calls, step.reads, step.readsAfter, step.duration, &stepped);
    if (stepped) {
        return {judgement.passed, label + " as " + judgement.detail};
    }
    // Calls that set no clock are listed, so that the report shows what the keeper did instead.
    const std::string none = label + " gives 0 (success) but made no clock-setting call" +
                             (step.calls.empty() ? "" : " (it made " + callsText(step.calls) + ")");
    if (!step.timeRead) {
        return {false, none + ", and the keeper's time could not be read around it: " + step.unread};
    }
    // The offset is the expected jump: for a step of 1500000000 ns the keeper's time must have
    // gone 1.5 s further than CLOCK_MONOTONIC_RAW between the two reads.
    const Judgement own = judgeAdvance(step.before, step.after, offset);
    return {own.passed, own.passed ? label + " moved the keeper's own time: " + own.detail
                                   : none + ", and " + own.detail};
}

void addDetail(std::string* text, const std::string& more) {
    *text += (text->empty() ? "" : "; ") + more;
}

// The clocks a step set, each read now; one that cannot be read (a descriptor the keeper closed)
// is left out.
std::vector<ClockRead> readClocks(const std::vector<clockid_t>& clocks) {
    std::vector<ClockRead> reads;
    for (const clockid_t clock : clocks) {
        struct timespec now;
        if (clock_gettime(clock, &now) == 0) {
            // SIZE_MAX as the count of calls before it orders the read behind every recorded call.
            reads.push_back({clock, qvtime::toNanoseconds(now), SIZE_MAX});
        }
    }
    return reads;
}

std::string countText(const Count& count) {
    return count.ok() ? std::to_string(count.value) : "uncounted";
}

} // namespace

// The state of one pass through the checks. The methods assume that their gate was open: those
// that use the keeper's exports need it loaded, and nothingWritten() unloads it, so no such method
// may run after that one.
class CheckRun {
public:
    CheckRun(const Options& options, const std::string& path, CheckProcess& process, StdoutCapture& capture)
        : options_(options), path_(path), process_(process), capture_(capture) {}

    // Whether the checks behind gate may run; the first look at the recording gate installs the
    // hooks and takes the baseline of the cycles.
    bool open(CheckGate gate) {
        // Each gate from version on includes the one before it, so a version problem also closes
        // recording and initialised. The loaded gate stays open after such a problem, which lets
        // the closing checks on output and exceptions still run.
        switch (gate) {
        case CheckGate::none:
            return true;
        case CheckGate::loaded:
            return loaded_;
        case CheckGate::version:
            return loaded_ && versionProblem_.empty();
        case CheckGate::recording:
            // The order of the conditions matters: recording() calls into the keeper, so it is
            // reached only when the version holds and no required export is missing.
            return open(CheckGate::version) && missing_.empty() && recording();
        case CheckGate::initialised:
            return open(CheckGate::recording) && initialised_;
        }
        return false;
    }

    bool readOnly() const { return readOnly_; }

    // Why the checks left did not run.
    std::string notRunReason() const {
        // The causes are tested in the order in which the gates depend on them, so the earliest
        // one is given. The last return is what remains when none of the others holds.
        if (!loaded_) {
            return "the keeper was not loaded";
        }
        if (!versionProblem_.empty()) {
            return versionProblem_;
        }
        if (!missing_.empty()) {
            return "the keeper lacks " + missing_;
        }
        if (readOnly_) {
            return "no hook setter exported, so this check could write the real clock";
        }
        return "initialisation failed";
    }

    // What a check needs the keeper to export.
    bool exportsVersion() const { return e().getAPIVersion != nullptr; }
    bool exportsName() const { return e().getName != nullptr; }
    bool exportsLimits() const { return e().getMaxCorrectionPerSecond && e().getMinCorrectionPerSecond; }
    bool exportsSeeded() const { return e().isSeeded != nullptr; }

    Verdict load() {
        // Only a Failure is caught in the call below. Any other exception leaves the lambda with
        // keeper_ still null, and this text then stands as the reason.
        std::string failure = "the load let an exception out";
        process_.call("dlopen", [&] {
            try {
                keeper_ = std::make_unique<Keeper>(path_);
            } catch (const Failure& error) {
                failure = error.what();
                // The code and its data are appended only if the message does not already contain
                // them.
                if (error.hasCode() && !error.recordInMessage()) {
                    const char* name = qverr_codeName(error.code());
                    failure += ": " + std::to_string(error.code()) +
                               (name ? std::string(" (") + name + ") " : " ") + error.errorData();
                }
            }
        });
        if (!keeper_) {
            return {false, failure};
        }
        loaded_ = true;
        return {true, "dlopen(RTLD_NOW | RTLD_LOCAL) of " + path_};
    }

    Verdict exports() {
        int setters = 0;
        // The export table is walked once for both purposes: required exports that were not found
        // go into missing_, which closes the recording gate, and the hook setters found are
        // counted for the report.
        for (const ExportSlot& slot : keeper_->slots()) {
            if (slot.required && !*slot.slot) {
                missing_ += (missing_.empty() ? "" : ", ") + std::string(slot.name);
            }
            // A hook setter is known here by being optional and having a name that begins with an
            // underscore; the condition adds 1 or 0.
            setters += !slot.required && *slot.slot && slot.name[0] == '_';
        }
        // Without this export the version check does not apply and would never set a problem, so
        // the version gate has to be closed here.
        if (!e().getAPIVersion) {
            versionProblem_ = "the keeper lacks qvkrmtk_getAPIVersion";
        }
        return {missing_.empty(), missing_.empty() ? "every required export present, " +
                                                         std::to_string(setters) + " hook setters"
                                                   : "missing: " + missing_};
    }

    Verdict versionBeforeInitialisation() {
        const Verdict verdict = version();
        if (!verdict.passed) {
            // A non-empty problem closes the version gate and all that build on it, so a keeper
            // with another interface version is not called further through them.
            versionProblem_ = "interface version " + std::to_string(version_) + ", not 3";
        }
        return verdict;
    }

    Verdict nameFits() {
        char name[4096];
        // The fill has no zero byte, so a NUL found afterwards was written by the keeper. The
        // buffer is far larger than the 16 bytes allowed so that a name that is too long can be
        // measured and shown.
        memset(name, 0x5A, sizeof name);
        process_.call("qvkrmtk_getName", [&] { e().getName(name); });
        const void* nul = memchr(name, '\0', sizeof name);
        const size_t length = nul ? size_t(static_cast<const char*>(nul) - name) : sizeof name;
        // Fifteen characters and the NUL make 16 bytes and pass; sixteen characters need 17 and
        // fail. Without a NUL the length is 4096, which fails too.
        return {length < 16, nul ? "\"" + std::string(name, length) + "\" takes " +
                                       std::to_string(length + 1) + " bytes with its NUL"
                                 : "no NUL within 4096 bytes"};
    }

    Verdict limits() {
        const int32_t max = maxCorrection();
        const int32_t min = minCorrection();
        // The negation is done in 64 bits because the negated INT32_MIN does not fit an int32_t.
        // Limits of 250000 and -250000 pass; 250000 and -200000 do not.
        return {int64_t(min) == -int64_t(max),
                "min " + std::to_string(min) + ", max " + std::to_string(max) +
                    (int64_t(min) == -int64_t(max) ? "" : ": the minimum is not the negated maximum")};
    }

    Verdict seededAfterLoad() {
        const int32_t seeded = isSeeded();
        return {seeded == 0, "qvkrmtk_isSeeded gives " + std::to_string(seeded)};
    }

    Verdict initialisation() {
        qverr::LocalStatus status;
        initialise(&status);
        const int32_t seeded = isSeeded();
        // What initialisation itself did to the clocks must not be counted against the checks that
        // follow.
        clearRecordedCalls();
        // Only the status opens the initialised gate. A keeper that initialises but gives a wrong
        // seeded value fails this check and is still checked further.
        initialised_ = status.code >= 0;
        return {status.code >= 0 && seeded == 0,
                status.code < 0
                    ? "failed with " + statusText(status)
                    : "succeeded, seeded " + std::to_string(seeded) + (seeded == 0 ? "" : ", expected 0")};
    }

    // The keeper's time over a short pause, against CLOCK_MONOTONIC_RAW's.
    Verdict timeAdvances() {
        Judgement judgement{false, ""};
        // One good try is enough and ends the loop, while a read that fails ends the check without
        // another try. Over a pause of 100 ms the tolerance of 1 % allows a difference of about 1
        // ms.
        for (int i = 0; i < advanceTries && !judgement.passed; ++i) {
            BracketedRead first;
            BracketedRead second;
            std::string failure;
            if (!readTime(&first, &failure)) {
                return {false, failure};
            }
            sleepMs(advanceSleepMs);
            if (!readTime(&second, &failure)) {
                return {false, failure};
            }
            judgement = judgeAdvance(first, second, 0);
        }
        return {judgement.passed, judgement.passed
                                      ? judgement.detail
                                      : judgement.detail + ", in each of " + std::to_string(advanceTries) +
                                            " tries (expected the same within " +
                                            std::to_string(inStepTolerancePercent) + " %)"};
    }

    // The limits read here are those the correction beyond them goes past.
    Verdict correctionAtLimits() {
        // max_ and min_ are kept for correctionBeyondLimits(), which therefore has to run after
        // this check.
        max_ = maxCorrection();
        min_ = minCorrection();
        const CorrectionOutcome atMax = correct(max_);
        const CorrectionOutcome atMin = correct(min_);
        return {atMax.code >= 0 && atMin.code >= 0, atMax.text + "; " + atMin.text};
    }

    Verdict correctionBeyondLimits() {
        std::string detail;
        bool passed = true;
        // Computed in 64 bits so that a limit at the end of the int32_t range does not wrap.
        // Limits of 250000 and -250000 are tried with 250001 and -250001; a maximum of 2147483647
        // would need 2147483648, which the argument cannot hold, and is skipped.
        for (const int64_t beyond : {int64_t(max_) + 1, int64_t(min_) - 1}) {
            if (beyond > INT32_MAX || beyond < INT32_MIN) {
                detail +=
                    (detail.empty() ? "" : "; ") + std::to_string(beyond) + " not representable, skipped";
                continue;
            }
            const CorrectionOutcome outcome = correct(int32_t(beyond));
            // The refusal has to come before any effect: the right code with even one recorded
            // call still fails.
            const bool ok = outcome.code == qvapalerr_invalidParameter && outcome.writes == 0;
            passed = passed && ok;
            detail += (detail.empty() ? "" : "; ") + outcome.text;
            if (!ok) {
                detail += " (expected -52005 and no clock-writing call)";
            }
        }
        return {passed, detail};
    }

    // Every correction within the limits must reach the kernel as the tick and frequency for it.
    // A keeper that exports neither frequency-writing setter writes no kernel clock's frequency by
    // the contract: its corrections are then not seen, rather than wrong.
    Verdict correctionReachesTheClock() {
        const int32_t max = maxCorrection();
        const int32_t min = minCorrection();
        // The keeper's own limits come first. With 250000 and -250000 the same two values in the
        // table are dropped as duplicates, which leaves nine corrections; with narrower limits the
        // table values outside them are dropped as well.
        std::vector<int64_t> candidates{max, min};
        candidates.insert(candidates.end(), std::begin(steeringCorrections), std::end(steeringCorrections));
        std::vector<int32_t> values;
        for (const int64_t value : candidates) {
            if (value <= max && value >= min &&
                std::find(values.begin(), values.end(), value) == values.end()) {
                values.push_back(int32_t(value));
            }
        }
        if (values.empty()) {
            return {true, "no correction lies within the limits"};
        }
        // Without either setter the hooks cannot see a frequency write, so below only the status
        // of each correction can fail.
        const bool seen = e().setAdjtimexFunc || e().setClockAdjtimeFunc;
        // Kept across the whole loop because a correction may write only part of the state. A tick
        // is 10000 µs, so 1 µs of it is 100000 ppb: 250000 ppb can be tick 10002 and the other
        // 50000 ppb as frequency 3276800. If the next correction writes the frequency alone, that
        // tick still counts.
        SystemClockWrites system;
        Failures failures;
        std::string tried;
        std::string example;
        for (const int32_t ppb : values) {
            const std::string label = std::to_string(ppb);
            tried += (tried.empty() ? "" : ", ") + label;
            // Cleared before the call and again after copying, so that calls holds this
            // correction's writes and nothing else.
            clearRecordedCalls();
            qverr::LocalStatus status;
            process_.call("qvkrmtk_setCorrectionPerSecond",
                          [&] { e().setCorrectionPerSecond(ppb, &status); });
            const std::vector<RecordedCall> calls = recordedCalls();
            clearRecordedCalls();
            // A refused correction is a failure even where writes are not seen, because the value
            // lies within the limits the keeper gave.
            if (status.code < 0) {
                failures.add(label, label + " gives " + statusText(status));
                continue;
            }
            if (!seen) {
                continue;
            }
            const Judgement judgement = judgeCorrection(ppb, calls, &system);
            const std::string text =
                label + (calls.empty() ? " gives 0 (success) but " : " as " + callsText(calls) + ": ") +
                judgement.detail;
            if (!judgement.passed) {
                failures.add(label, text);
            } else if (example.empty() || ppb == 12345) {
                // One passing correction is shown in full: the first, replaced by 12345 when that
                // passes. At the nominal tick 12345 ppb is 809041.92 kernel units, so it also
                // shows how the keeper rounds.
                example = text;
            }
        }
        if (!failures.none()) {
            return {false, failures.text()};
        }
        if (!seen) {
            return {true,
                    tried +
                        " succeeded, not seen: the keeper exports neither _setAdjtimexFunc nor "
                        "_setClockAdjtimeFunc, so it writes no kernel clock's frequency, and only verify can "
                        "measure what its corrections do"};
        }
        return {true, "each of " + tried + " reached its clock within one kernel unit; " + example};
    }

    Verdict stepSetsSeeded() {
        qverr::LocalStatus status;
        process_.call("qvkrmtk_snapTime", [&] { e().snapTime(0, &status); });
        const int32_t seeded = isSeeded();
        // Seeded must be exactly 1; the -1 that isSeeded() gives for a call that did not return
        // normally fails. The verdict text includes the recorded calls, so it is built before they
        // are cleared.
        Verdict verdict{status.code >= 0 && seeded == 1,
                        "a step of 0 ns gives " + statusText(status) + ", seeded " + std::to_string(seeded) +
                            (recordedCalls().empty() ? "" : ", recorded " + callsText())};
        clearRecordedCalls();
        return verdict;
    }

    // Each step must set its clock to the clock's time plus the offset, or apply the offset inside
    // the kernel. A step that makes no such call must have moved the keeper's own time instead (a
    // keeper that keeps a clock of its own, as the example keeper does).
    Verdict stepReachesTheClock() {
        Failures failures;
        std::string detail;
        // The two offsets cancel out, so a keeper with a clock of its own ends about where it
        // began. For a clock at 10.7 s the step forward adds 500000000 to 700000000 ns, which must
        // carry into the seconds and give 12.2 s; the step back then borrows.
        for (const int64_t offset : {stepOffsetNs, -stepOffsetNs}) {
            const std::string label = "a step of " + std::to_string(offset) + " ns";
            const Judgement judgement = judgeWatchedStep(offset, label, watchStep(offset));
            if (judgement.passed) {
                addDetail(&detail, judgement.detail);
            } else {
                failures.add(label, judgement.detail);
            }
        }
        return {failures.none(), failures.none() ? detail : failures.text()};
    }

    Verdict initialisationRepeated() {
        // The keeper has not been finalised in between, and the zero step before has asked it to
        // become seeded, so a seeded value of 0 here shows that initialising again resets it.
        // initialised_ is left alone, so the gate does not change.
        qverr::LocalStatus again;
        initialise(&again);
        const int32_t seeded = isSeeded();
        clearRecordedCalls();
        return {again.code >= 0 && seeded == 0, "second initialisation gives " + statusText(again) +
                                                    ", seeded " + std::to_string(seeded) +
                                                    (seeded == 0 ? "" : ", expected 0")};
    }

    Verdict failingReadHook() {
        if (!e().setClockGettimeFunc) {
            return {false, "the keeper exports no _setClockGettimeFunc"};
        }
        process_.call("_setClockGettimeFunc", [&] { e().setClockGettimeFunc(&failingClockGettime); });
        // A value that a clock read would hardly give, so that any write to the out parameter
        // shows.
        const int64_t untouched = 0x0123456789ABCDEF;
        int64_t time = untouched;
        qverr::LocalStatus status;
        const bool returned = process_.call("qvkrmtk_getTime", [&] { e().getTime(&time, &status); });
        // The recording hooks go back before either outcome is returned; otherwise the checks
        // after this one would run on the failing clock read.
        process_.call("the hook setters", [&] { installRecordingHooks(e()); });
        if (!returned) {
            return {false, "qvkrmtk_getTime with a failing clock_gettime threw instead of giving -1"};
        }
        const bool passed = status.code == qverr_codeKeeperFailed && time == untouched;
        return {passed, "qvkrmtk_getTime with a failing clock_gettime gives " + statusText(status) +
                            (time == untouched ? ", out value untouched" : ", out value written") +
                            (passed ? "" : " (expected -1, out value untouched)")};
    }

    Verdict statusHoldingAnError() {
        const int32_t heldCode = qvapalerr_osFault;
        const char* heldText = "{\"qvtk\":\"error held by the caller\"}";
        qverr::LocalStatus status;
        // The status enters every call below with an error already in it, and neither its code nor
        // its text may change.
        qverr_raise(&status, heldCode);
        qverr_setJson(&status, heldText);
        int64_t time = 0;
        int32_t correction = 0;
        // One beyond the maximum makes setCorrectionPerSecond() a call with an error of its own to
        // report, which must not replace the one held. With a maximum of INT32_MAX the sum does
        // not fit, and the call below passes INT32_MAX instead.
        const int64_t beyond = int64_t(maxCorrection()) + 1;
        std::string changedBy;
        auto keeps = [&](const char* name) {
            // Only the first change is recorded. After it the status differs for every later call
            // too, and those would be blamed wrongly.
            if (changedBy.empty() && (status.code != heldCode || strcmp(status.jsonBuffer, heldText) != 0)) {
                changedBy = std::string(name) + " changed it to " + statusText(status);
            }
        };
        process_.call("qvkrmtk_getTime", [&] { e().getTime(&time, &status); });
        keeps("qvkrmtk_getTime");
        process_.call("qvkrmtk_getCorrectionPerSecond",
                      [&] { e().getCorrectionPerSecond(&correction, &status); });
        keeps("qvkrmtk_getCorrectionPerSecond");
        process_.call("qvkrmtk_setCorrectionPerSecond", [&] {
            e().setCorrectionPerSecond(beyond > INT32_MAX ? INT32_MAX : int32_t(beyond), &status);
        });
        keeps("qvkrmtk_setCorrectionPerSecond");
        process_.call("qvkrmtk_snapTime", [&] { e().snapTime(0, &status); });
        keeps("qvkrmtk_snapTime");
        clearRecordedCalls();
        return {changedBy.empty(),
                changedBy.empty() ? "code -52008 and its text kept through getTime, getCorrectionPerSecond, "
                                    "setCorrectionPerSecond beyond the maximum and snapTime"
                                  : changedBy};
    }

    // The optional read passes where the keeper lacks it.
    Verdict crossTimestamp() {
        if (!e().getCrossTimestamp) {
            return {true, "qvkrmtk_getCrossTimestamp not exported (it is optional)"};
        }
        CrossTimestampTrial trial{};
        // Three separate statuses, so that an error in one read cannot affect the next and each
        // code reaches the judgement on its own.
        qverr::LocalStatus earlier, reading, later;
        process_.call("qvkrmtk_getTime", [&] { bracketGetTime(e().getTime, &earlier, &trial.earlier); });
        const bool returned = process_.call("qvkrmtk_getCrossTimestamp",
                                            [&] { e().getCrossTimestamp(&trial.reading, &reading); });
        // Taken even if the read between threw, since that outcome is tested only afterwards. The
        // two getTime reads bracket the cross-timestamped one.
        process_.call("qvkrmtk_getTime", [&] { bracketGetTime(e().getTime, &later, &trial.later); });
        if (!returned) {
            return {false, "qvkrmtk_getCrossTimestamp threw an exception"};
        }
        trial.earlierCode = earlier.code;
        trial.readingCode = reading.code;
        trial.laterCode = later.code;
        return judgeCrossTimestamp(trial);
    }

    Verdict finalisationRepeated() {
        const bool first = process_.call("qvkrmtk_finalize", [&] { e().finalize(); });
        // A statement of its own rather than joined to the first by a short-circuit, so the second
        // call is made even when the first threw.
        const bool second = process_.call("qvkrmtk_finalize", [&] { e().finalize(); });
        return {first && second, first && second ? "two calls returned" : "a call threw"};
    }

    Verdict versionAfterFinalisation() { return version(); }

    Verdict cycles() {
        // The keeper's log lines of a thousand initialisations would bury the report.
        const int mask = setlogmask(LOG_MASK(LOG_EMERG));
        int failures = 0;
        std::string firstFailure;
        // The span puts one deadline over the whole loop, besides those of the single calls in it,
        // so many calls that are each just quick enough cannot go on without end.
        process_.beginSpan(cyclesAllowanceMs, "1000 initialisations and finalisations");
        for (int i = 0; i < initialisationCycles; ++i) {
            qverr::LocalStatus status;
            initialise(&status);
            // The counter moves only on a failure, and the text of the first one is kept. Failures
            // are added to the detail, while the verdict rests on the counts of descriptors and
            // children.
            if (status.code < 0 && failures++ == 0) {
                firstFailure = statusText(status);
            }
            // Called after a failed initialisation too, so every cycle is a complete pair.
            process_.call("qvkrmtk_finalize", [&] { e().finalize(); });
        }
        process_.endSpan();
        setlogmask(mask);
        clearRecordedCalls();
        // The reserve is released for the counting and taken again after it, just as
        // takeBaseline() does, so that both counts are made under the same conditions.
        process_.reserve().release();
        const Count descriptors = countDescriptors();
        const Count children = countDescendants();
        process_.reserve().take();
        std::string detail = "descriptors " + countText(descriptorsBefore_) + " before, " +
                             countText(descriptors) + " after; children " + countText(childrenBefore_) +
                             " before, " + countText(children) + " after";
        // A count that failed has no usable value, so any of the four failing fails the check
        // whatever the comparison gives.
        bool counted = true;
        auto note = [&](const Count& count, const char* what) {
            if (!count.ok()) {
                detail += std::string("; counting ") + what + " failed: " + count.failure;
                counted = false;
            }
        };
        note(descriptorsBefore_, "the descriptors before");
        note(descriptors, "the descriptors after");
        note(childrenBefore_, "the children before");
        note(children, "the children after");
        if (failures) {
            detail += "; " + std::to_string(failures) + " initialisations failed, first with " + firstFailure;
        }
        // Fewer than before is accepted; only growth fails. With 12 descriptors before, a keeper
        // that leaves one open per cycle would show 1012 after.
        return {counted && descriptors.value <= descriptorsBefore_.value &&
                    children.value <= childrenBefore_.value,
                detail};
    }

    // The keeper is unloaded first, so that anything it prints at unload is caught too.
    Verdict nothingWritten() {
        process_.call("dlclose", [&] { keeper_.reset(); });
        // The output is restored only after the unload, and the size of what was captured decides:
        // a single byte fails.
        const StdoutCapture::Printed printed = capture_.restore();
        return {printed.size == 0, printed.size == 0
                                       ? "the keeper wrote nothing to standard output"
                                       : "the keeper wrote " + std::to_string(printed.size) +
                                             " bytes to standard output: \"" + printed.head + "\""};
    }

    Verdict nothingThrown() {
        // Last in the table, so it also covers the unload in nothingWritten(). It needs no keeper,
        // only what the process collected.
        const std::string& thrown = process_.thrown();
        return {thrown.empty(),
                thrown.empty() ? "no call let an exception out" : "exceptions escaped: " + thrown};
    }

private:
    // Valid from a successful load() until nothingWritten() resets keeper_; the gates keep calls
    // within that time.
    const Exports& e() const { return keeper_->exports(); }

    // The recording hooks through every setter the keeper exports; none makes the run read-only.
    bool recording() {
        // The hooks are tried once, at the first look, and later looks get the stored answer.
        // Trying again would take a new baseline after initialisations had already run.
        if (hooks_ == Hooks::untried) {
            int setters = 0;
            process_.call("the hook setters", [&] { setters = installRecordingHooks(e()); });
            // No setter at all means that the keeper's clock calls cannot be diverted, so the gate
            // stays closed and no check that could set a clock runs.
            hooks_ = setters == 0 ? Hooks::none : Hooks::installed;
            readOnly_ = setters == 0;
            if (setters != 0) {
                takeBaseline();
            }
        }
        return hooks_ == Hooks::installed;
    }

    // What the cycles are measured against, taken before the keeper's first initialisation, so
    // that whatever any initialisation leaves behind counts. The log connection is made first: the
    // host's, not the keeper's.
    void takeBaseline() {
        // LOG_NDELAY opens the connection now. Otherwise the first log line would open it during a
        // later check, and its descriptor would count as one the keeper left behind.
        openlog(nullptr, LOG_PERROR | LOG_NDELAY, 0);
        process_.reserve().release();
        descriptorsBefore_ = countDescriptors();
        childrenBefore_ = countDescendants();
        process_.reserve().take();
    }

    Verdict version() {
        // Reset first, so that a call that throws leaves 0, which fails, and not the version from
        // the earlier check.
        version_ = 0;
        process_.call("qvkrmtk_getAPIVersion", [&] { version_ = e().getAPIVersion(); });
        return {version_ == QVKRMTK_API_VERSION,
                "qvkrmtk_getAPIVersion gives " + std::to_string(version_) + ", expected 3"};
    }

    bool initialise(qverr_StatusRecord* status) {
        // The pointer refers to the string in options_, which outlives the run; without a
        // configured text the keeper gets an empty JSON object.
        const char* config = options_.config ? options_.config->c_str() : "{}";
        // The initialisation that takes a configuration is preferred where it is exported; the
        // plain one gets none, so a configured text has no effect there. Callers judge by status
        // rather than by the value returned.
        if (e().initializeWithPluginConfig) {
            return process_.call("qvkrmtk_initializeWithPluginConfig",
                                 [&] { e().initializeWithPluginConfig(config, status); });
        }
        return process_.call("qvkrmtk_initialize", [&] { e().initialize(status); });
    }

    // One step behind the watching clock_gettime hook, with the keeper's time read around it.
    WatchedStep watchStep(int64_t offset) {
        WatchedStep step;
        // Read before the clearing below and before the watching hook is set, so that the clock
        // reads made for it are not taken for reads of the step.
        step.timeRead = readTime(&step.before, &step.unread);
        clearRecordedCalls();
        clearWatchedReads();
        // Without this setter no reads are watched, and the step has to be judged by the reads
        // taken after it.
        if (e().setClockGettimeFunc) {
            process_.call("_setClockGettimeFunc", [&] { e().setClockGettimeFunc(&watchingClockGettime); });
        }
        qverr::LocalStatus status;
        const int64_t start = rawNow();
        process_.call("qvkrmtk_snapTime", [&] { e().snapTime(offset, &status); });
        // Done straight after the step, since any time that passes first adds to the difference
        // between the clock and the time it was set to. The clocks are taken from the recorded
        // calls, which must therefore still be there.
        step.readsAfter = readClocks(clocksSet(recordedCalls()));
        // Includes the reads just made, so the duration spans everything from before the step to
        // the last of them.
        step.duration = rawNow() - start;
        step.failed = status.code < 0;
        step.status = statusText(status);
        step.calls = recordedCalls();
        step.reads = watchedReads();
        clearRecordedCalls();
        clearWatchedReads();
        // Replaces the watching hook before the keeper's time is read again and before any later
        // check runs.
        process_.call("the hook setters", [&] { installRecordingHooks(e()); });
        // readTime() stands first so that it runs even when the read before the step failed;
        // timeRead holds only if both succeeded. If both fail, unread gives the later reason.
        step.timeRead = readTime(&step.after, &step.unread) && step.timeRead;
        return step;
    }

    // One qvkrmtk_getTime between two reads of CLOCK_MONOTONIC_RAW; false with why when it failed.
    bool readTime(BracketedRead* read, std::string* failure) {
        qverr::LocalStatus status;
        int64_t time = 0;
        read->rawBefore = rawNow();
        const bool returned = process_.call("qvkrmtk_getTime", [&] { e().getTime(&time, &status); });
        read->rawAfter = rawNow();
        // Stored even when the read failed, so callers must look at the return value before using
        // it.
        read->time = time;
        if (!returned || status.code < 0) {
            *failure = returned ? "qvkrmtk_getTime gives " + statusText(status) : "qvkrmtk_getTime threw";
            return false;
        }
        return true;
    }

    int32_t isSeeded() {
        // Neither 0 nor 1, so a call that throws fails whichever of the two a check expects.
        int32_t seeded = -1;
        process_.call("qvkrmtk_isSeeded", [&] { seeded = e().isSeeded(); });
        return seeded;
    }

    int32_t maxCorrection() {
        int32_t max = 0;
        process_.call("qvkrmtk_getMaxCorrectionPerSecond", [&] { max = e().getMaxCorrectionPerSecond(); });
        return max;
    }

    int32_t minCorrection() {
        int32_t min = 0;
        process_.call("qvkrmtk_getMinCorrectionPerSecond", [&] { min = e().getMinCorrectionPerSecond(); });
        return min;
    }

    // One correction with the status and the clock-writing calls it made.
    struct CorrectionOutcome {
        int32_t code;
        size_t writes;
        std::string text;
    };
    // Shared by the checks at and beyond the limits, which differ only in what they expect of the
    // outcome.
    CorrectionOutcome correct(int32_t value) {
        clearRecordedCalls();
        qverr::LocalStatus status;
        process_.call("qvkrmtk_setCorrectionPerSecond", [&] { e().setCorrectionPerSecond(value, &status); });
        // Both the number of calls and their text are taken before the list is cleared below.
        CorrectionOutcome outcome{status.code, recordedCalls().size(),
                                  std::to_string(value) + " gives " + statusText(status)};
        if (outcome.writes) {
            outcome.text += " with " + callsText();
        }
        clearRecordedCalls();
        return outcome;
    }

    // Untried is distinct from none so that recording() can tell a first look from a keeper that
    // is known to have no setters.
    enum class Hooks { untried, installed, none };

    // The options, the process and the capture are borrowed from the caller and must outlive the
    // run.
    const Options& options_;
    std::string path_;
    CheckProcess& process_;
    StdoutCapture& capture_;
    std::unique_ptr<Keeper> keeper_;
    bool loaded_ = false;
    std::string versionProblem_; // why the interface version does not hold; empty while it does
    int32_t version_ = 0;        // as the keeper gave it last
    std::string missing_;        // required exports the keeper lacks
    Hooks hooks_ = Hooks::untried;
    bool readOnly_ = false;
    bool initialised_ = false;
    int32_t max_ = 0; // the limits the corrections were checked at
    int32_t min_ = 0;
    // Filled by takeBaseline(), so they mean something only once the recording gate has opened.
    Count descriptorsBefore_;
    Count childrenBefore_;
};

// Each entry gives a name, the gate that must be open, an optional test whether the check applies,
// and the check itself. The rows are run from top to bottom, and several need that: the limits are
// stored before they are exceeded, the finalising checks come after those that need an initialised
// keeper, and the unload comes after the last keeper call.
const Check checks[] = {
    {"load", CheckGate::none, nullptr, &CheckRun::load},
    {"exports", CheckGate::loaded, nullptr, &CheckRun::exports},
    {"version before initialisation", CheckGate::loaded, &CheckRun::exportsVersion,
     &CheckRun::versionBeforeInitialisation},
    {"name fits 16 bytes", CheckGate::version, &CheckRun::exportsName, &CheckRun::nameFits},
    {"limits before initialisation", CheckGate::version, &CheckRun::exportsLimits, &CheckRun::limits},
    {"seeded 0 after load", CheckGate::version, &CheckRun::exportsSeeded, &CheckRun::seededAfterLoad},
    {"initialisation", CheckGate::recording, nullptr, &CheckRun::initialisation},
    {"limits after initialisation", CheckGate::initialised, nullptr, &CheckRun::limits},
    {"time advances", CheckGate::initialised, nullptr, &CheckRun::timeAdvances},
    {"correction at the limits", CheckGate::initialised, nullptr, &CheckRun::correctionAtLimits},
    {"correction beyond the limits", CheckGate::initialised, nullptr, &CheckRun::correctionBeyondLimits},
    {"correction reaches the clock", CheckGate::initialised, nullptr, &CheckRun::correctionReachesTheClock},
    {"step sets seeded", CheckGate::initialised, nullptr, &CheckRun::stepSetsSeeded},
    {"step reaches the clock", CheckGate::initialised, nullptr, &CheckRun::stepReachesTheClock},
    {"initialisation repeated", CheckGate::initialised, nullptr, &CheckRun::initialisationRepeated},
    {"failing read hook", CheckGate::initialised, nullptr, &CheckRun::failingReadHook},
    {"status holding an error", CheckGate::initialised, nullptr, &CheckRun::statusHoldingAnError},
    {"cross-timestamped read", CheckGate::initialised, nullptr, &CheckRun::crossTimestamp},
    {"finalisation repeated", CheckGate::recording, nullptr, &CheckRun::finalisationRepeated},
    {"version after finalisation", CheckGate::recording, nullptr, &CheckRun::versionAfterFinalisation},
    {"descriptors and children after 1000 cycles", CheckGate::recording, nullptr, &CheckRun::cycles},
    {"nothing written to standard output", CheckGate::loaded, nullptr, &CheckRun::nothingWritten},
    {"nothing thrown", CheckGate::loaded, nullptr, &CheckRun::nothingThrown},
};
const size_t checkCount = std::size(checks);

// The entry point. It returns whether the run was read-only and the reason for checks left out,
// which is worked out even when every check ran and means something only for those that did not.
CheckOutcome runChecks(const Options& options, const std::string& path, CheckProcess& process,
                       StdoutCapture& capture) {
    CheckRun run(options, path, process, capture);
    for (size_t i = 0; i < checkCount; ++i) {
        const Check& check = checks[i];
        // The gate is asked first because the applies tests look into the keeper's exports, which
        // exist only once it is loaded. A check that is passed over gets neither a begin nor a
        // result.
        if (!run.open(check.gate) || (check.applies && !(run.*check.applies)())) {
            continue;
        }
        // Begin and result carry the index into checks[], so whoever reads them must go by the
        // same table order.
        process.begin(i);
        const Verdict verdict = (run.*check.run)();
        process.result(i, verdict.passed, verdict.detail);
    }
    return {run.readOnly(), run.notRunReason()};
}

} // namespace qvtk
