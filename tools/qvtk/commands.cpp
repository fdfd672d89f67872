#include "commands.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "cross_read.h"
#include "failure.h"
#include "hooks.h"
#include "jsonz/reader.h"
#include "keeper.h"
#include "qverr/scoped_status.h"
#include "qvtime/interface_time.h"
#include "sampling.h"

namespace qvtk {

namespace {

void throwIfFailed(const qverr_StatusRecord& status, const char* call) {
    if (status.code < 0) {
        throw Failure(exitCallFailed, std::string(call) + " failed", status);
    }
}

// Loads the keeper, holds it to the contract and initialises it. Only a command that writes the
// clock with --yes gets the C library back afterwards.
std::unique_ptr<Keeper> openKeeper(const Options& options, Output& out, bool writesClock) {
    auto keeper = std::make_unique<Keeper>(keeperPath(options.keeper));
    std::string what = "qvtk " + options.command;
    if (options.dryRun) {
        what += " --dry-run";
    }
    if (!writesClock || options.dryRun) {
        keeper->requireExports();
        requireRecordingHooks(keeper->exports(), what);
    }
    keeper->requireContract();
    out.text("file", keeper->path());
    out.text("name", keeper->name());
    // Even when the user asked for the clock to be written, initialisation is recorded where the
    // keeper lets it be: only the command's own call writes the clock.
    initialiseBehindHooks(*keeper, options, out, what);
    if (writesClock && !options.dryRun) {
        restoreCLibraryCalls(keeper->exports());
    }
    return keeper;
}

void writeCorrection(Output& out, const Exports& exports) {
    qverr::LocalStatus status;
    int32_t correction = 0;
    exports.getCorrectionPerSecond(&correction, &status);
    throwIfFailed(status, "qvkrmtk_getCorrectionPerSecond");
    out.number("correction", correction);
}

std::string utcText(int64_t nanoseconds) {
    struct timespec time;
    struct tm parts;
    char text[64];
    if (!qvtime::toTimespec(qvtime::splitFloored(nanoseconds), &time) || !gmtime_r(&time.tv_sec, &parts) ||
        !strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts)) {
        return "";
    }
    char full[96];
    snprintf(full, sizeof full, "%s.%09ldZ", text, time.tv_nsec);
    return full;
}

void writeLimits(Output& out, const char* key, const Exports& exports) {
    out.beginObject(key);
    out.number("min", exports.getMinCorrectionPerSecond());
    out.number("max", exports.getMaxCorrectionPerSecond());
    out.end();
}

void pause(double seconds) {
    if (seconds <= 0) {
        return;
    }
    struct timespec wait = {time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

} // namespace

void refuseClockSteeringConfig(const Options& options, const std::string& what) {
    if (!options.config) {
        return;
    }
    const char* member = jsonz_findMember(options.config->c_str(), "phc2sysEnable");
    if (jsonz_getBool(member, false, nullptr)) {
        throw Failure(exitUsage, "the configuration sets \"phc2sysEnable\": true, and phc2sys would steer "
                                 "CLOCK_REALTIME where no hook reaches; " +
                                     what + " refuses it (leave the member out)");
    }
}

// Initialisation runs under the recording hooks: a keeper may reset its clock there (the system
// clock keeper resets tick and frequency), which a look at the keeper must not do.
void initialiseBehindHooks(Keeper& keeper, const Options& options, Output& out, const std::string& what) {
    refuseClockSteeringConfig(options, what);
    installRecordingHooks(keeper.exports());
    keeper.initialise(options.config ? &*options.config : nullptr);
    writeRecordedCalls(out, "initializationCalls", "initialisation would have called (not made): ");
    clearRecordedCalls();
}

void writeRecordedCalls(Output& out, const char* key, const char* textPrefix) {
    const std::vector<RecordedCall>& calls = recordedCalls();
    if (calls.empty()) {
        return;
    }
    if (!out.json()) {
        for (const RecordedCall& call : calls) {
            out.line(textPrefix + describe(call));
        }
        return;
    }
    out.beginArray(key);
    for (const RecordedCall& call : calls) {
        out.beginObject(nullptr);
        out.text("call", call.name);
        for (const auto& [name, value] : call.arguments) {
            out.number(name.c_str(), value);
        }
        out.end();
    }
    out.end();
}

int runInfo(const Options& options, Output& out) {
    Keeper keeper(keeperPath(options.keeper));
    const Exports& exports = keeper.exports();
    out.text("file", keeper.path());
    out.beginObject("exports");
    out.beginArray("present");
    std::vector<const char*> missing;
    for (const ExportSlot& slot : keeper.slots()) {
        if (*slot.slot) {
            out.text(nullptr, slot.name);
        } else {
            missing.push_back(slot.name);
        }
    }
    out.end();
    out.beginArray("missing");
    for (const char* name : missing) {
        out.text(nullptr, name);
    }
    out.end();
    out.end();
    keeper.requireExports();
    requireRecordingHooks(exports, "qvtk info");
    keeper.requireContract();
    out.text("name", keeper.name());
    out.number("apiVersion", exports.getAPIVersion());
    writeLimits(out, "limitsBeforeInitialization", exports);
    out.number("seededAfterLoad", exports.isSeeded());
    initialiseBehindHooks(keeper, options, out, "qvtk info");
    writeLimits(out, "limitsAfterInitialization", exports);
    out.number("seeded", exports.isSeeded());
    writeCorrection(out, exports);
    return exitSuccess;
}

int runTime(const Options& options, Output& out) {
    const std::unique_ptr<Keeper> keeper = openKeeper(options, out, false);
    // --get-time: as if the keeper had no cross-timestamped read.
    Exports exports = keeper->exports();
    if (options.getTime) {
        exports.getCrossTimestamp = nullptr;
    }
    SampleSeries series(size_t(options.samples));
    MethodTally methods;
    qverr::LocalStatus status;
    for (long i = 0; i < options.samples; ++i) {
        if (i > 0) {
            pause(options.interval);
        }
        if (!sampleAcrossRealtime(exports, &status, series, methods)) {
            throwIfFailed(status, acrossRealtimeCall(exports));
        }
    }
    const int64_t time = series.lastKeeperTime();
    const bool outOfRange = series.anyOutOfRange();
    const SampleSummary summary = series.summarise();
    // What the keeper's read costs by itself: the delay without the bracketing read inside it,
    // where qvtk bracketed the read; a keeper's own window holds no read of qvtk's.
    const int64_t bracket = medianBracketDelay(size_t(options.samples));
    const int64_t read =
        methods.last() == hostBracketMethod ? summary.delay.median - bracket : summary.delay.median;
    out.number("time", time);
    if (outOfRange) {
        // The keeper's time lies more than 292 years from CLOCK_REALTIME.
        out.flag("offsetOutOfRange", true);
    }
    out.text("utc", utcText(time));
    out.number("samples", options.samples);
    methods.write(out);
    out.beginObject("offset");
    out.number("min", summary.offset.min);
    out.number("median", summary.offset.median);
    out.number("max", summary.offset.max);
    out.number("best", summary.bestOffset);
    // The offset takes the keeper's read at the middle of its window. A keeper that reads its
    // clock elsewhere (the NIC keeper looks its device up first, and reads at the end) is off
    // the middle by up to half the window: these are the bounds.
    out.number("bestIfReadAtStart", offsetIfReadAtStart(summary.bestOffset, summary.bestDelay));
    out.number("bestIfReadAtEnd", offsetIfReadAtEnd(summary.bestOffset, summary.bestDelay));
    out.text("assumes", "the keeper reads its clock in the middle of the window between the two "
                        "CLOCK_REALTIME reads");
    out.end();
    out.beginObject("delay");
    out.number("min", summary.delay.min);
    out.number("median", summary.delay.median);
    out.number("max", summary.delay.max);
    out.number("bracket", bracket);
    out.number("read", read);
    out.end();
    return exitSuccess;
}

int runFreq(const Options& options, Output& out) {
    const std::unique_ptr<Keeper> keeper = openKeeper(options, out, options.value.has_value());
    const Exports& exports = keeper->exports();
    if (options.value) {
        const int32_t correction = int32_t(*options.value);
        qverr::LocalStatus status;
        exports.setCorrectionPerSecond(correction, &status);
        writeRecordedCalls(out, "calls", options.dryRun ? "dry run: " : "");
        throwIfFailed(status, "qvkrmtk_setCorrectionPerSecond");
        out.number("set", correction);
        out.flag("dryRun", options.dryRun);
        if (options.dryRun) {
            return exitSuccess;
        }
    }
    writeCorrection(out, exports);
    return exitSuccess;
}

int runStep(const Options& options, Output& out) {
    const std::unique_ptr<Keeper> keeper = openKeeper(options, out, true);
    const Exports& exports = keeper->exports();
    const int64_t offset = *options.value;
    qverr::LocalStatus status;
    exports.snapTime(offset, &status);
    writeRecordedCalls(out, "calls", options.dryRun ? "dry run: " : "");
    throwIfFailed(status, "qvkrmtk_snapTime");
    out.number("stepped", offset);
    out.flag("dryRun", options.dryRun);
    out.number("seeded", exports.isSeeded());
    return exitSuccess;
}

} // namespace qvtk
