/*
 * Steers a keeper's clock after a reference and reports offsets, lock and corrections. runFollow
 * either hands over to dryRun, which works in this process with clock writes only recorded, or
 * starts a keeper's process that runs followInChild. That process sends records, FollowWatcher
 * gathers them in FollowFacts, and the write functions print them once custody has tried to put
 * the clocks back. The Follower sees only a FollowHost: DirectHost runs its steps plainly,
 * ChildHost reports them over the channel. The lock decides whether the figures pass.
 */
#include "follow.h"

#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "clock_custody.h"
#include "cross_read.h"
#include "custody_hooks.h"
#include "custody_run.h"
#include "failure.h"
#include "follow_stats.h"
#include "hooks.h"
#include "keeper.h"
#include "keeper_child.h"
#include "locations/kronel_locations.h"
#include "qverr/scoped_status.h"
#include "reference_clock.h"
#include "sampling.h"

namespace qvtk {

namespace {

// The records of follow's own, from the keeper's process to qvtk.
enum FollowRecordKind : char {
    // These letters share one range with the custody's own records. FollowWatcher::take offers a
    // record to ClockCustody first, so a letter that it handles would never reach follow's switch.
    followName = 'n',            // text: the keeper's display name
    followCorrectionFound = 'c', // value: the correction the keeper reported before initialisation
    followReferenceName = 'p',   // text: the reference keeper's display name
    followReferenceCall = 'a',   // text: a clock-writing call of the reference's initialisation, not made
    followUpdate = 'u',          // text: encodeUpdate
    followRestored = 'r',        // text: encodeRestore
};

// What is known of a run, in the keeper's process or in a dry run.
struct FollowFacts {
    // Stays empty when the keeper's process ended before it sent its name; runFollow then leaves
    // the field out of the output.
    std::string name;
    // Tells a reported correction of 0 ppb from one that was never received.
    bool hasCorrectionFound = false;
    int32_t correctionFound = 0;
    std::string referenceName; // a keeper's display name, "" for a clock
    std::vector<std::string> referenceCalls;
    std::vector<FollowUpdate> updates;
    // Its tried stays false until a followRestored record is decoded, which keeps
    // writeKeeperRestore silent for a run that failed before the loop.
    KeeperRestore restore;
};

// With sign set, a positive value gets a plus: 2.5 with 3 decimals gives "+2.500" instead of
// "2.500".
std::string decimalText(double value, int decimals, bool sign = false) {
    char text[64];
    snprintf(text, sizeof text, sign ? "%+.*f" : "%.*f", decimals, value);
    return text;
}

// 5 gives "+5" and -5 gives "-5"; zero has no sign.
std::string signedNumber(int64_t value) {
    return (value > 0 ? "+" : "") + std::to_string(value);
}

// Only a negative status code counts as a failure, and a failed read is taken as 0 ppb.
// followInChild and dryRun use the result both as the value to restore and as the correction the
// Follower starts from.
int32_t correctionOf(const Exports& exports) {
    qverr::LocalStatus status;
    int32_t correction = 0;
    exports.getCorrectionPerSecond(&correction, &status);
    return status.code < 0 ? 0 : correction;
}

// Refuses, before anything is loaded, what follow cannot keep its promises with.
void refuseConfigurations(const Options& options, const ReferenceSpec& reference) {
    refuseClockSteeringConfig(options, "qvtk follow");
    if (options.follow.referenceConfig && reference.kind != ReferenceSpec::keeper) {
        throw Failure(exitUsage,
                      "a reference configuration is for a keeper, and " + reference.name + " is none");
    }
    // A bare Options that holds just the reference's configuration lets the same check serve both
    // keepers, with its own name in the message.
    Options referenceOptions;
    referenceOptions.config = options.follow.referenceConfig;
    refuseClockSteeringConfig(referenceOptions, "qvtk follow's reference");
    if (reference.kind == ReferenceSpec::keeper) {
        char own[PATH_MAX], other[PATH_MAX];
        const std::string ownPath = keeperPath(options.keeper), otherPath = keeperPath(reference.name);
        // Equal text settles it without touching the file system. Otherwise both paths are
        // resolved, so that a symbolic link and its target count as one keeper; if either cannot
        // be resolved, they count as different.
        const bool same =
            ownPath == otherPath || (realpath(ownPath.c_str(), own) && realpath(otherPath.c_str(), other) &&
                                     std::string(own) == other);
        if (same) {
            throw Failure(exitUsage, "the reference is the keeper itself (" + ownPath +
                                         "); a process holds one instance of a keeper");
        }
    }
}

// The host of a dry run: bodies run directly in qvtk's own process, without time allowance or
// exception handling, and updates go straight into the facts. The facts must outlive it, as it
// holds only a reference.
class DirectHost : public FollowHost {
public:
    explicit DirectHost(FollowFacts& facts) : facts_(facts) {}
    void call(const char*, const std::function<void()>& body) override { body(); }
    void span(long, const std::string&, const std::function<void()>& body) override { body(); }
    void update(const FollowUpdate& update) override { facts_.updates.push_back(update); }

private:
    FollowFacts& facts_;
};

// The host in the keeper's process. Calls go through the channel under their name, and updates are
// sent as text for FollowWatcher to decode.
class ChildHost : public FollowHost {
public:
    explicit ChildHost(ChildChannel& channel) : channel_(channel) {}
    void call(const char* name, const std::function<void()>& body) override { channel_.call(name, body); }
    // Covers a stretch of work with one allowance instead of a channel call for each part.
    // Whatever escapes the body leaves as a Failure, the one type that followInChild catches.
    void span(long allowanceMs, const std::string& what, const std::function<void()>& body) override {
        channel_.beginSpan(allowanceMs, what);
        try {
            body();
        } catch (const Failure&) {
            // Already has its status and message; without this clause the next one would catch it,
            // since Failure is a std::exception, and turn it into an exitKeeper failure without
            // its code.
            throw;
        } catch (const std::exception& error) {
            throw Failure(exitKeeper, what + " let an exception out of the keeper: " + error.what());
        } catch (...) {
            throw Failure(exitKeeper, what + " let a non-standard exception out of the keeper");
        }
        // Reached only when the body returned normally; after an exception neither this nor
        // endSpan is called.
        channel_.returnedFrom(what.c_str());
        channel_.endSpan();
    }
    void update(const FollowUpdate& update) override {
        channel_.send(followUpdate, 0, 0, encodeUpdate(update));
    }

private:
    ChildChannel& channel_;
};

// Loads the reference keeper and initialises it behind the recording hooks: it writes no clock.
// Its recorded calls go to report.
std::unique_ptr<ReferenceClock> openReferenceKeeper(const ReferenceSpec& spec, FollowHost& host,
                                                    const std::function<void(const std::string&)>& name,
                                                    const std::function<void(const std::string&)>& call) {
    // Loading, the contract check, the name and the initialisation are separate host calls, so
    // that each has its own label. The exports are checked before the first of them is used.
    std::unique_ptr<Keeper> keeper;
    host.call("loading the reference keeper",
              [&]() { keeper = std::make_unique<Keeper>(keeperPath(spec.name)); });
    keeper->requireExports();
    requireRecordingHooks(keeper->exports(), "qvtk follow's reference");
    host.call("the reference's qvkrmtk_getAPIVersion", [&]() { keeper->requireContract(); });
    std::string display;
    host.call("the reference's qvkrmtk_getName", [&]() { display = keeper->name(); });
    // Reported before the initialisation, so the name is known even if that fails.
    name(display);
    // The list of recorded calls is shared by the whole process. It is emptied here and again
    // after the report, so that it holds the reference's calls alone and none of them turn up
    // later among those of the keeper under test.
    clearRecordedCalls();
    // Must come before initialise, or the clock writes of the reference's initialisation would be
    // made for real.
    installRecordingHooks(keeper->exports());
    host.call("the reference's initialisation",
              [&]() { keeper->initialise(spec.config ? &*spec.config : nullptr); });
    for (const RecordedCall& recorded : recordedCalls()) {
        call(describe(recorded));
    }
    clearRecordedCalls();
    // Ownership of the keeper moves into the returned clock, so dropping that clock is what
    // finalises the reference.
    return keeperReference(std::move(keeper));
}

// The keeper's process: the reference keeper (if any) behind the recording hooks, the keeper
// behind the custody hooks, initialised for real; the loop; what can be put back through the
// keeper; both finalised.
void followInChild(const Options& options, const FollowSettings& settings, const ReferenceSpec& spec,
                   ReferenceClock* clock, StepInFlight* inFlight, ChildChannel& channel) {
    ChildHost host(channel);
    std::unique_ptr<ReferenceClock> referenceKeeper;
    std::unique_ptr<Keeper> keeper;
    // Holds a failure back until both keepers are finalised; it is thrown again at the end.
    std::unique_ptr<Failure> failure;
    try {
        // For a clock reference, clock was opened by runFollow and is used as passed in. For a
        // keeper it comes in as null and is set here, so the reference keeper is loaded only in
        // this process.
        if (spec.kind == ReferenceSpec::keeper) {
            referenceKeeper = openReferenceKeeper(
                spec, host, [&](const std::string& name) { channel.send(followReferenceName, 0, 0, name); },
                [&](const std::string& call) { channel.send(followReferenceCall, 0, 0, call); });
            clock = referenceKeeper.get();
        }
        channel.call("loading the keeper",
                     [&]() { keeper = std::make_unique<Keeper>(keeperPath(options.keeper)); });
        const Exports& exports = keeper->exports();
        channel.call("qvkrmtk_getAPIVersion", [&]() { keeper->requireContract(); });
        std::string name;
        channel.call("qvkrmtk_getName", [&]() { name = keeper->name(); });
        channel.send(followName, 0, 0, name);
        requireRecordingHooks(exports, "qvtk follow --yes");
        // Has to precede the initialisation, which may already write a clock; the custody hooks
        // must be there to see it.
        channel.call("the hook setters", [&]() { installCustodyHooks(exports, channel, inFlight); });
        // Read before the initialisation, since that may change the correction. This is the value
        // follower.restore goes back to, while inForce, read afterwards, is the one the servo
        // starts from.
        int32_t original = 0;
        channel.call("qvkrmtk_getCorrectionPerSecond", [&]() { original = correctionOf(exports); });
        channel.send(followCorrectionFound, 0, original, "");
        channel.call(exports.initializeWithPluginConfig ? "qvkrmtk_initializeWithPluginConfig"
                                                        : "qvkrmtk_initialize",
                     [&]() { keeper->initialise(options.config ? &*options.config : nullptr); });
        int32_t inForce = 0;
        channel.call("qvkrmtk_getCorrectionPerSecond", [&]() { inForce = correctionOf(exports); });
        Follower follower(exports, *clock, settings, inForce, host);
        try {
            follower.run(settings.updates);
        } catch (const Failure& thrown) {
            // Kept rather than passed on, so that the restore below still runs after a loop that
            // broke off halfway.
            failure = std::make_unique<Failure>(thrown);
        }
        // Needs the keeper still loaded, hence before finalisation. A failure before the Follower
        // exists skips this, and putting the clocks back is then left to custody alone.
        channel.send(followRestored, 0, 0, encodeRestore(follower.restore(original)));
    } catch (const Failure& thrown) {
        failure = std::make_unique<Failure>(thrown);
    }
    // The keeper goes first and the reference after it. Either may be null if loading failed, and
    // then there is nothing to finalise.
    if (keeper) {
        channel.call("qvkrmtk_finalize", [&]() { keeper.reset(); });
    }
    if (referenceKeeper) {
        channel.call("the reference's qvkrmtk_finalize", [&]() { referenceKeeper.reset(); });
    }
    if (failure) {
        throw *failure;
    }
}

// What qvtk learns of the run from the keeper's process.
class FollowWatcher : public ChildWatcher {
public:
    FollowWatcher(FollowFacts& facts, ClockCustody& custody) : facts_(facts), custody_(custody) {}

    void take(const Record& record) override {
        // Custody's records are taken out first; the switch sees only what is left.
        if (ClockCustody::handles(record.kind)) {
            custody_.take(record);
            return;
        }
        FollowUpdate update;
        switch (record.kind) {
        case followName:
            facts_.name = record.text;
            break;
        case followCorrectionFound:
            facts_.hasCorrectionFound = true;
            facts_.correctionFound = int32_t(record.value);
            break;
        case followReferenceName:
            facts_.referenceName = record.text;
            break;
        case followReferenceCall:
            facts_.referenceCalls.push_back(record.text);
            break;
        case followUpdate:
            // An update that cannot be decoded is dropped, so the figures rest on whole updates
            // only.
            if (decodeUpdate(record.text, &update)) {
                facts_.updates.push_back(update);
            }
            break;
        case followRestored:
            // The result can be ignored: on failure the facts keep their default, which reads as
            // not tried.
            decodeRestore(record.text, &facts_.restore);
            break;
        default:
            break;
        }
    }

    // Every request that needs a reply is left to custody; follow's own records are one-way.
    bool answer(const Record& record, pid_t child, bool* stop, std::string* why) override {
        return custody_.answer(record, child, stop, why);
    }

private:
    FollowFacts& facts_;
    ClockCustody& custody_;
};

void writeSettings(const FollowSettings& s, const std::string& reference, Output& out) {
    if (out.json()) {
        out.beginObject("servo");
        out.decimal("kp", s.servo.kp, 3);
        out.decimal("ki", s.servo.ki, 3);
        out.number("firstStepThreshold", s.servo.firstStepThreshold);
        out.number("stepThreshold", s.servo.stepThreshold);
        out.decimal("rate", s.rate, 3);
        out.number("updates", s.updates);
        out.number("lockThreshold", s.lockThreshold);
        out.number("lockUpdates", s.lockUpdates);
        out.number("offset", s.offset);
        out.end();
        return;
    }
    // A threshold of 0 or less prints as "never", and 20000 as "beyond 20000 ns".
    const auto threshold = [](int64_t ns) {
        return ns > 0 ? "beyond " + std::to_string(ns) + " ns" : "never";
    };
    out.line("servo: PI, kp " + decimalText(s.servo.kp, 3) + ", ki " + decimalText(s.servo.ki, 3) +
             "; first step " + threshold(s.servo.firstStepThreshold) + ", later steps " +
             threshold(s.servo.stepThreshold) + "; " + decimalText(s.rate, 3) + " updates per second, " +
             std::to_string(s.updates) + " updates; lock: " + std::to_string(s.lockUpdates) +
             " offsets in a row within ±" + std::to_string(s.lockThreshold) + " ns");
    // An offset of 0 is left out of the formula; one of 37 adds " minus 37 ns" after the
    // reference.
    out.line("offset: the keeper's clock minus " + reference +
             (s.offset ? " minus " + std::to_string(s.offset) + " ns" : std::string()) +
             ", each against the middle of its CLOCK_REALTIME window");
}

void writeUpdates(const std::vector<FollowUpdate>& updates, Output& out) {
    if (out.json()) {
        out.beginArray("updates");
        for (const FollowUpdate& u : updates) {
            out.beginObject(nullptr);
            out.decimal("time", u.time, 3);
            out.number("offset", u.offset);
            out.text("state", servoStateName(u.state));
            out.number("correction", u.correction);
            // A step is written only if there was one, and "clamped" only when true, so a reader
            // of the JSON must take a missing field as no step or not clamped.
            if (u.step) {
                out.number("step", u.step);
            }
            if (u.clamped) {
                out.flag("clamped", true);
            }
            out.number("window", u.clockWindow);
            out.number("referenceWindow", u.referenceWindow);
            out.end();
        }
        out.end();
        return;
    }
    for (size_t i = 0; i < updates.size(); ++i) {
        const FollowUpdate& u = updates[i];
        // Updates are counted from 1 here and in writeFigures, so the numbers in both can be
        // compared.
        out.line("update " + std::to_string(i + 1) + " at " + decimalText(u.time, 3) + " s: offset " +
                 signedNumber(u.offset) + " ns, " + servoStateName(u.state) + ", correction " +
                 signedNumber(u.correction) + " ppb" +
                 (u.step ? ", stepped " + signedNumber(u.step) + " ns" : "") +
                 (u.clamped ? " (at the keeper's limit)" : "") + "; windows " +
                 std::to_string(u.clockWindow) + " and " + std::to_string(u.referenceWindow) + " ns");
    }
}

void writeMethods(const std::vector<FollowUpdate>& updates, Output& out) {
    // The code below takes the last update, which an empty list does not have.
    if (updates.empty()) {
        return;
    }
    // The read methods are those of the last update, while the medians cover the windows of the
    // whole run.
    const FollowUpdate& last = updates.back();
    std::vector<int64_t> clock, reference;
    for (const FollowUpdate& u : updates) {
        clock.push_back(u.clockWindow);
        reference.push_back(u.referenceWindow);
    }
    const int64_t clockMedian = spreadOf(clock).median, referenceMedian = spreadOf(reference).median;
    if (out.json()) {
        out.beginObject("reads");
        out.text("method", methodKey(last.clockMethod));
        out.number("windowMedian", clockMedian);
        out.text("referenceMethod", methodKey(last.referenceMethod));
        out.number("referenceWindowMedian", referenceMedian);
        out.end();
        return;
    }
    out.line(std::string("reads: the keeper's by ") + methodText(last.clockMethod) + " (window median " +
             std::to_string(clockMedian) + " ns), the reference's by " + methodText(last.referenceMethod) +
             " (window median " + std::to_string(referenceMedian) + " ns)");
}

// The lock and the figures from it on (of every update when the loop never locked).
bool writeFigures(const FollowSettings& s, const std::vector<FollowUpdate>& updates, Output& out) {
    std::vector<int64_t> offsets;
    for (const FollowUpdate& u : updates) {
        offsets.push_back(u.offset);
    }
    const Lock lock = findLock(offsets, s.lockThreshold, size_t(s.lockUpdates));
    // Leaves out the approach to the lock. If lock.first is 10, the figures start at index 10,
    // printed as update 11; without a lock they cover the whole run.
    const size_t from = lock.locked ? lock.first : 0;
    std::vector<int64_t> figured(offsets.begin() + long(from), offsets.end());
    std::vector<double> corrections;
    // Starts at the same index as the offsets, so both summaries describe the same updates.
    for (size_t i = from; i < updates.size(); ++i) {
        corrections.push_back(updates[i].correction);
    }
    const OffsetSummary o = summariseOffsets(figured);
    const CorrectionSummary c = summariseCorrections(corrections);
    // Taken at lock.known, not at lock.first, where the figures begin. The index is used only when
    // there is a lock.
    const double timeToLock = lock.locked ? updates[lock.known].time : 0;
    // The guard is for a run that ended before its first update; the last correction then prints
    // as 0.
    const int32_t final = updates.empty() ? 0 : updates.back().correction;
    if (out.json()) {
        out.flag("locked", lock.locked);
        if (lock.locked) {
            out.decimal("timeToLock", timeToLock, 3);
            out.number("lockUpdate", int64_t(lock.first + 1));
        }
        out.beginObject("offset");
        out.number("updates", int64_t(o.count));
        out.decimal("rms", o.rms, 1);
        out.number("max", o.max);
        out.decimal("mean", o.mean, 1);
        out.number("p50", o.p50);
        out.number("p90", o.p90);
        out.number("p95", o.p95);
        out.number("p99", o.p99);
        out.end();
        out.beginObject("frequency");
        out.decimal("mean", c.mean, 1);
        out.decimal("stddev", c.stddev, 1);
        out.number("final", final);
        out.end();
        // The caller passes this on as figuresPassed, so an otherwise good run that never locked
        // ends with exitOutOfTolerance.
        return lock.locked;
    }
    const std::string span = lock.locked ? "from update " + std::to_string(from + 1) : "of every update";
    if (lock.locked) {
        out.line("locked after " + decimalText(timeToLock, 3) + " s: " + std::to_string(s.lockUpdates) +
                 " offsets in a row within ±" + std::to_string(s.lockThreshold) + " ns from update " +
                 std::to_string(lock.first + 1));
    } else {
        out.line("not locked: no " + std::to_string(s.lockUpdates) + " offsets in a row within ±" +
                 std::to_string(s.lockThreshold) + " ns in " + std::to_string(updates.size()) + " updates");
    }
    out.line("offset " + span + " (" + std::to_string(o.count) + " updates): RMS " + decimalText(o.rms, 1) +
             " ns, max " + std::to_string(o.max) + " ns, mean " + decimalText(o.mean, 1, true) +
             " ns; magnitude p50 " + std::to_string(o.p50) + ", p90 " + std::to_string(o.p90) + ", p95 " +
             std::to_string(o.p95) + ", p99 " + std::to_string(o.p99) + " ns");
    out.line("frequency " + span + ": mean " + decimalText(c.mean, 1, true) + " ppb, standard deviation " +
             decimalText(c.stddev, 1) + " ppb; last " + signedNumber(final) + " ppb");
    return lock.locked;
}

// A keeper shows as its path, followed by its display name in brackets once that is known; a clock
// shows by the name in its spec.
std::string referenceText(const ReferenceSpec& spec, const FollowFacts& facts) {
    if (spec.kind != ReferenceSpec::keeper) {
        return spec.name;
    }
    return keeperPath(spec.name) + (facts.referenceName.empty() ? "" : " (" + facts.referenceName + ")");
}

void writeReference(const ReferenceSpec& spec, const FollowFacts& facts, Output& out) {
    if (out.json()) {
        out.beginObject("reference");
        out.text("clock", spec.kind == ReferenceSpec::keeper ? keeperPath(spec.name) : spec.name);
        out.text("kind", spec.kind == ReferenceSpec::realtime ? "realtime"
                         : spec.kind == ReferenceSpec::device ? "device"
                                                              : "keeper");
        // Absent for a clock, and for a reference keeper that failed before it gave its name.
        if (!facts.referenceName.empty()) {
            out.text("name", facts.referenceName);
        }
        if (!facts.referenceCalls.empty()) {
            out.beginArray("initializationCalls");
            for (const std::string& call : facts.referenceCalls) {
                out.text(nullptr, call);
            }
            out.end();
        }
        out.end();
        return;
    }
    out.line("reference: " + referenceText(spec, facts));
    for (const std::string& call : facts.referenceCalls) {
        out.line("the reference's initialisation would have called (not made): " + call);
    }
}

// Returns null for a keeper, which the callers use as the sign to open it through
// openReferenceKeeper.
std::unique_ptr<ReferenceClock> openClockReference(const ReferenceSpec& spec) {
    if (spec.kind == ReferenceSpec::realtime) {
        return realtimeReference();
    }
    if (spec.kind == ReferenceSpec::device) {
        return deviceReference(spec.name);
    }
    return nullptr;
}

// The servo's first updates against the clock as it runs, every clock-writing call recorded and
// answered as a success; the reference as in a real run.
int dryRun(const Options& options, FollowSettings settings, const ReferenceSpec& spec, Output& out) {
    // The order of declarations matters: facts and host come first because the others refer to
    // them, and the reference comes before the keeper, so that on any way out the keeper is
    // destroyed first, as in followInChild.
    FollowFacts facts;
    DirectHost host(facts);
    std::unique_ptr<ReferenceClock> reference = openClockReference(spec);
    if (!reference) {
        reference = openReferenceKeeper(
            spec, host, [&](const std::string& name) { facts.referenceName = name; },
            [&](const std::string& call) { facts.referenceCalls.push_back(call); });
    }
    Keeper keeper(keeperPath(options.keeper));
    keeper.requireExports();
    requireRecordingHooks(keeper.exports(), "qvtk follow --dry-run");
    keeper.requireContract();
    out.text("file", keeper.path());
    out.text("name", keeper.name());
    const Exports& exports = keeper.exports();
    // The hooks go in before initialise, so nothing from there on writes the clock, and the list
    // is cleared so that it starts with the keeper's own initialisation.
    installRecordingHooks(exports);
    clearRecordedCalls();
    const int32_t original = correctionOf(exports);
    keeper.initialise(options.config ? &*options.config : nullptr);
    writeRecordedCalls(out, "initializationCalls", "initialisation would have called (not made): ");
    // Separates the two lists: what was recorded so far belongs to "initializationCalls", and what
    // the loop and the restore add goes to "calls".
    clearRecordedCalls();
    writeReference(spec, facts, out);
    // Changes only this function's copy. It comes before writeSettings so that the printed count
    // is the number of updates really run: a request for 600 shows as followDryRunUpdates if that
    // is lower.
    settings.updates = std::min(settings.updates, followDryRunUpdates);
    writeSettings(settings, referenceText(spec, facts), out);
    Follower follower(exports, *reference, settings, correctionOf(exports), host);
    follower.run(settings.updates);
    // Run here too, so that the calls that would put the clock back appear in the "dry run: "
    // list.
    facts.restore = follower.restore(original);
    writeUpdates(facts.updates, out);
    writeRecordedCalls(out, "calls", "dry run: ");
    out.flag("dryRun", true);
    return exitSuccess;
}

} // namespace

// Options that were not given keep the defaults of FollowSettings.
FollowSettings followSettings(const FollowOptions& o) {
    FollowSettings s;
    s.servo.kp = o.kp.value_or(s.servo.kp);
    s.servo.ki = o.ki.value_or(s.servo.ki);
    s.servo.stepThreshold = o.stepThreshold.value_or(s.servo.stepThreshold);
    s.servo.firstStepThreshold = o.firstStepThreshold.value_or(s.servo.firstStepThreshold);
    s.rate = o.rate.value_or(s.rate);
    // A duration wins over a number of updates and needs the final rate, which is why the rate is
    // set first. 2.5 s at 4 per second gives 10 updates; 0.1 s gives 0.4, rounds to 0 and is
    // raised to 1.
    s.updates =
        o.duration ? std::max(1L, long(llround(*o.duration * s.rate))) : o.updates.value_or(s.updates);
    s.lockThreshold = o.lockThreshold.value_or(s.lockThreshold);
    s.lockUpdates = o.lockUpdates.value_or(s.lockUpdates);
    s.offset = o.offset.value_or(s.offset);
    return s;
}

int runFollow(const Options& options, Output& out) {
    ReferenceSpec spec = referenceOf(options.follow.reference);
    spec.config = options.follow.referenceConfig;
    // Comes before the dry run branch, so both kinds of run refuse the same configurations.
    refuseConfigurations(options, spec);
    const FollowSettings settings = followSettings(options.follow);
    if (options.dryRun) {
        return dryRun(options, settings, spec, out);
    }
    const std::string path = keeperPath(options.keeper);
    out.text("file", path);
    // Checked and opened before the keeper's process starts, which inherits it.
    const std::unique_ptr<ReferenceClock> clock = openClockReference(spec);
    // A closed standard error must not end qvtk before it has put the clocks back.
    signal(SIGPIPE, SIG_IGN);
    // Made before the keeper's process, because its in-flight record is handed to the hooks there
    // and the watcher feeds it while the run lasts.
    ClockCustody custody(KronelLocations(false).runtimeDir(), "qvtk follow");
    FollowFacts facts;
    FollowWatcher watcher(facts, custody);
    WatchSignals signals;
    // The lambda runs in the keeper's process, the watcher in this one, so what followInChild
    // learns reaches facts only as records. clock is null here for a reference keeper.
    ChildOutcome outcome = runKeeperChild(
        [&](ChildChannel& channel) {
            followInChild(options, settings, spec, clock.get(), custody.inFlight(), channel);
        },
        watcher, signals);
    // Every process of the keeper is gone: nothing can write a clock after this.
    const bool restored = custody.restore();
    // Asked again after the restore, so that a signal which came while the clocks were being put
    // back also counts as an interruption and shows in the exit status.
    signals.takePending();
    outcome.interruptedBy = WatchSignals::interruption();
    // From here on the output is made from whatever arrived, so a run that broke off still reports
    // its updates and figures.
    if (!facts.name.empty()) {
        out.text("name", facts.name);
    }
    if (facts.hasCorrectionFound) {
        out.number("correctionFound", facts.correctionFound);
    }
    writeReference(spec, facts, out);
    writeSettings(settings, referenceText(spec, facts), out);
    writeUpdates(facts.updates, out);
    writeMethods(facts.updates, out);
    const bool locked = writeFigures(settings, facts.updates, out);
    writeKeeperRestore(facts.restore, out);
    // Has to come before custodyExit, which may throw and would then leave custody's part out of
    // the output.
    custody.write(out);
    return custodyExit("qvtk follow", restored, outcome, custody, locked, out);
}

} // namespace qvtk
