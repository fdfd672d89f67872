/*
 * Turns the result of a keeper's process and of the clock custody into output fields, one failure
 * and an exit status. custodyExit is the last step: it writes the leftovers, asks runFailure why
 * the run failed, writes "passed", and then returns a status or throws. encodeRestore and
 * decodeRestore carry a KeeperRestore between the two processes as one line of text, and
 * writeKeeperRestore prints it. Nothing here keeps state between calls.
 */
#include "custody_run.h"

#include <signal.h>
#include <stdio.h>

namespace qvtk {

namespace {

// Names at most five processes to keep the message short: with 7 leftovers the text is five "pid
// (name)" entries and then ", and 2 more".
std::string leftoversText(const ChildOutcome& outcome) {
    std::string text;
    for (size_t i = 0; i < outcome.leftovers.size() && i < 5; ++i) {
        text += (i ? ", " : "") + std::to_string(outcome.leftovers[i].pid) + " (" +
                outcome.leftovers[i].name + ")";
    }
    if (outcome.leftovers.size() > 5) {
        text += ", and " + std::to_string(outcome.leftovers.size() - 5) + " more";
    }
    return text;
}

} // namespace

std::string encodeRestore(const KeeperRestore& r) {
    char text[128];
    // The field tried is not sent, since decodeRestore sets it itself. The order of the five
    // numbers must match the sscanf there; the longest text is 38 characters, well within the
    // buffer.
    snprintf(text, sizeof text, "%d %d %d %lld %d", int(r.correctionChanged), int(r.correction),
             int(r.correctionRestored), static_cast<long long>(r.netStep), int(r.timeRestored));
    return text;
}

bool decodeRestore(const std::string& text, KeeperRestore* r) {
    int changed = 0, correction = 0, correctionOk = 0, stepOk = 0;
    long long net = 0;
    if (sscanf(text.c_str(), "%d %d %d %lld %d", &changed, &correction, &correctionOk, &net, &stepOk) != 5) {
        // *r is left untouched, so a default KeeperRestore keeps tried false and
        // writeKeeperRestore prints nothing for it.
        return false;
    }
    *r = {true, changed != 0, correction, correctionOk != 0, net, stepOk != 0};
    return true;
}

void writeKeeperRestore(const KeeperRestore& r, Output& out) {
    if (!r.tried) {
        return;
    }
    std::string text = "restored:";
    if (out.json()) {
        out.beginObject("restored");
    }
    if (r.correctionChanged) {
        if (out.json()) {
            out.number("correction", r.correction);
            out.flag("correctionRestored", r.correctionRestored);
        }
        text +=
            " correction " + std::to_string(r.correction) + " ppb" + (r.correctionRestored ? "" : " FAILED");
    }
    // The sign is turned to show the step that undoes the run: a netStep of 1500 reads "stepped
    // back -1500 ns".
    if (r.netStep != 0) {
        if (out.json()) {
            out.number("steppedBack", -r.netStep);
            out.flag("timeRestored", r.timeRestored);
        }
        text += std::string(r.correctionChanged ? "," : "") + " stepped back " + std::to_string(-r.netStep) +
                " ns" + (r.timeRestored ? "" : " FAILED");
    }
    // JSON keeps the object even when nothing changed; the text form drops the line rather than
    // print a bare "restored:".
    if (out.json()) {
        out.end();
    } else if (r.correctionChanged || r.netStep != 0) {
        out.line(text);
    }
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return std::to_string(signal);
    }
}

// Text output gets nothing here: there the leftovers are named in runFailure's message, if no
// earlier cause wins.
void writeLeftovers(const ChildOutcome& outcome, Output& out) {
    if (out.json()) {
        out.beginArray("leftovers");
        for (const Process& process : outcome.leftovers) {
            out.beginObject(nullptr);
            out.number("pid", process.pid);
            out.text("name", process.name);
            out.end();
        }
        out.end();
    }
}

// The first match wins, so the order of the tests is the ranking of causes: a refused clock comes
// before a failure sent by the keeper, and a process that did not end properly before what it left
// behind.
Failure runFailure(const ChildOutcome& outcome, const ClockCustody& custody) {
    if (!custody.refusal().empty()) {
        return Failure(exitClockBusy, custody.refusal() + "; nothing of that clock was changed");
    }
    if (!outcome.failures.empty()) {
        return outcome.failures.front();
    }
    if (!outcome.ended) {
        return Failure(exitKeeper, outcome.how());
    }
    if (!outcome.copies.empty()) {
        return Failure(exitKeeper,
                       "a keeper call also returned in a copy of the keeper's process that the keeper "
                       "forked and let return instead of ending it (" +
                           outcome.copies.front() + "); the copy was ended");
    }
    if (!outcome.leftovers.empty()) {
        return Failure(exitKeeper, "the keeper left " + std::to_string(outcome.leftovers.size()) +
                                       (outcome.leftovers.size() == 1 ? " process" : " processes") +
                                       " running after qvkrmtk_finalize: " + leftoversText(outcome) +
                                       "; qvtk ended them before it put the clocks back");
    }
    if (!outcome.leftoverFailure.empty()) {
        return Failure(exitKeeper,
                       "not every process the keeper started could be ended: " + outcome.leftoverFailure);
    }
    return Failure(exitSuccess, "");
}

int custodyExit(const std::string& who, bool restored, const ChildOutcome& outcome,
                const ClockCustody& custody, bool figuresPassed, Output& out) {
    writeLeftovers(outcome, out);
    const Failure failure = runFailure(outcome, custody);
    if (outcome.interruptedBy) {
        out.text("interrupted", signalName(outcome.interruptedBy));
    }
    // Written before any throw below, so the output carries "passed" also when the run ends in a
    // Failure.
    const bool passed =
        restored && !outcome.interruptedBy && failure.status() == exitSuccess && figuresPassed;
    out.flag("passed", passed);
    // A clock that is not back outranks all else, even a signal; the reason the run ended is only
    // appended to the message.
    if (!restored) {
        std::string message = who + " could not put back what it found: " + custody.leftState();
        if (outcome.interruptedBy) {
            message += "; the run was ended by " + signalName(outcome.interruptedBy);
        } else if (failure.status() != exitSuccess) {
            message += "; the run had ended: " + std::string(failure.what());
        }
        throw Failure(exitRestoreFailed, message);
    }
    if (outcome.interruptedBy) {
        // SIGINT, which is 2, gives 130. An interrupted run returns this even if runFailure found
        // a cause.
        return 128 + outcome.interruptedBy;
    }
    if (failure.status() != exitSuccess) {
        throw failure;
    }
    return passed ? exitSuccess : exitOutOfTolerance;
}

} // namespace qvtk
