/*
 * Keeps, for each clock that the child process claims, what is needed to undo the child's writes,
 * and undoes them on restore(). A claim record goes through answer() to claim(), which files a
 * Held under the record's slot; later step and mode records reach the same Held through take().
 * restore() first settles a step that was still in flight, then works through the Helds in reverse
 * order of claiming. leftState() and write() change nothing and report from the fields that the
 * claim, the records and the restore left in each Held.
 */
#include "clock_custody.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>

#include "keeper_child.h"

namespace qvtk {

// One claimed clock. Destroying it drops the lock too, since ClockLock releases in its destructor,
// so a claim that fails halfway leaves no lock behind.
struct ClockCustody::Held {
    std::unique_ptr<KernelClock> clock;
    ClockLock lock;
    // Set once in claim() and not changed after: it is both the target of the restore and the base
    // that resolveInFlight() measures from.
    ClockState found;
    int64_t stepped = 0; // what the keeper's steps moved the clock, in all
    long otherModes = 0; // written by the keeper, not put back
    std::string inFlightNote;
    // The restore.
    bool tried = false;
    bool frequencyWritten = false; // false: it still held what was found
    std::string frequencyFailure;
    std::string stepFailure;
    // Stays 0 when the step back failed or none was needed; stepFailure tells the two apart.
    int64_t steppedBack = 0;
    ClockState after;
    bool restored = false;
};

namespace {

// Only a positive value needs its sign added: 250 gives "+250 ns", -250 gives "-250 ns" and 0
// gives "0 ns".
std::string signedNs(int64_t ns) {
    return (ns > 0 ? "+" : "") + std::to_string(ns) + " ns";
}

// A state that could not be read equals nothing, not even another unread one. So restoreOne()
// writes when the present frequency is unknown, and does not count a clock as restored when the
// read back fails. The tick is compared for the system clock alone.
bool sameFrequency(const KernelClock& clock, const ClockState& a, const ClockState& b) {
    return a.frequencyKnown && b.frequencyKnown && a.freq == b.freq && (!clock.system() || a.tick == b.tick);
}

// The clock's offset from CLOCK_MONOTONIC_RAW, ns.
int64_t offsetOf(const ClockState& state) {
    // Both times advance together, so the difference of two offsets is what steps and frequency
    // corrections moved the clock, without the time that passed between the readings.
    return state.time.time - state.time.raw;
}

void say(const std::string& text) {
    // Standard error may be a closed pipe (SIGPIPE is ignored): the run goes on all the same.
    fprintf(stderr, "qvtk: %s\n", text.c_str());
    fflush(stderr);
}

} // namespace

ClockCustody::ClockCustody(const std::string& lockDirectory, const std::string& who)
    : lockDirectory_(lockDirectory), who_(who) {
    // MAP_SHARED keeps this one page common to both processes across a fork; a private mapping
    // would hide the child's writes from qvtk. The object must therefore exist before the child is
    // forked.
    void* shared =
        mmap(nullptr, sizeof(StepInFlight), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // Without it a step in flight when the child is ended goes uncounted; the rest holds.
    static StepInFlight alone;
    // Tells the destructor whether there is a mapping to undo; the static fallback must not be
    // unmapped.
    mapped_ = shared != MAP_FAILED;
    inFlight_ = mapped_ ? static_cast<StepInFlight*>(shared) : &alone;
    // Fresh anonymous memory is all zeros, and 0 is a valid slot, so "none" has to be written
    // explicitly.
    inFlight_->slot = -1;
    inFlight_->step = 0;
}

ClockCustody::~ClockCustody() {
    if (mapped_) {
        munmap(inFlight_, sizeof(StepInFlight));
    }
}

bool ClockCustody::handles(char kind) {
    return kind == childClaim || kind == childStepEnded || kind == childModes;
}

// Uses find(), since operator[] would add an empty entry for a slot that was never claimed. Null
// for such a slot.
ClockCustody::Held* ClockCustody::held(size_t slot) {
    const auto it = held_.find(slot);
    return it == held_.end() ? nullptr : it->second.get();
}

// A record of another kind returns false with *stop and *why untouched; only a claim that fails
// asks for a stop.
bool ClockCustody::answer(const Record& record, pid_t child, bool* stop, std::string* why) {
    if (record.kind != childClaim) {
        return false;
    }
    if (claim(record, child, why)) {
        return true;
    }
    // The first refusal is kept, so a later one does not hide the original reason.
    refusal_ = refusal_.empty() ? *why : refusal_;
    *stop = true;
    return false;
}

// The Held is filed as the last step, so a failure on the way leaves held_ and order_ as they
// were.
bool ClockCustody::claim(const Record& record, pid_t child, std::string* why) {
    auto held = std::make_unique<Held>();
    int fd = -1;
    unsigned maj = 0, min = 0;
    // The record's text is either "realtime" or "phc" with a descriptor, a major and a minor
    // number, as in "phc 7 248 0". All three numbers must parse, or the claim is refused.
    if (record.text == "realtime") {
        held->clock = std::make_unique<KernelClock>();
    } else if (sscanf(record.text.c_str(), "phc %d %u %u", &fd, &maj, &min) == 3) {
        held->clock = std::make_unique<KernelClock>(child, fd, makedev(maj, min));
    } else {
        *why = who_ + " cannot tell which clock the keeper is about to write (" + record.text + ")";
        return false;
    }
    const KernelClock& clock = *held->clock;
    if (!clock.ok()) {
        *why =
            who_ + " cannot take the clock the keeper is about to write into its custody: " + clock.failure();
        return false;
    }
    std::string refusal;
    // The lock comes before the reading: otherwise the state found could be one that another qvtk
    // has changed and is still to put back.
    if (!held->lock.take(lockDirectory_, clock.lockName(), &refusal)) {
        *why =
            clock.name() + " is not free for " + who_ + ": " + refusal + " (one qvtk at a time on a clock)";
        return false;
    }
    held->found = readClockState(clock);
    // The frequency is required because the restore writes it. An unreadable time does not refuse
    // the claim: it only leaves a step in flight undecidable, and write() notes it.
    if (!held->found.frequencyKnown) {
        *why = who_ + " cannot read the state of " + clock.name() +
               " to put it back later: " + held->found.frequencyFailure;
        return false;
    }
    const ClockState& found = held->found;
    // Printed before the claim is granted, so the command for doing it by hand is already on the
    // terminal if qvtk dies later.
    say("found " + clock.name() + " at " + describeFrequency(clock, found.tick, found.freq) +
        (found.timeKnown ? ", " + secondsText(found.time.time) + " s at CLOCK_MONOTONIC_RAW " +
                               secondsText(found.time.raw) + " s"
                         : "") +
        "; " + who_ + " puts that back at its end (were qvtk killed first, by hand: " +
        frequencyCommand(clock, found.tick, found.freq) + ")");
    held_[record.index] = std::move(held);
    order_.push_back(record.index);
    return true;
}

void ClockCustody::take(const Record& record) {
    Held* clock = held(record.index);
    if (!clock) {
        return;
    }
    if (record.kind == childModes) {
        clock->otherModes = record.value;
        return;
    }
    // A step record with a non-zero value adds nothing to the count, so the restore does not step
    // back for it.
    if (record.kind != childStepEnded || record.value != 0) {
        return;
    }
    const int64_t step = strtoll(record.text.c_str(), nullptr, 10);
    // A signed sum, undone by one step: +500 and then -200 leave 300, and both the restore and the
    // printed command step by -300.
    clock->stepped += step;
    say(clock->clock->name() + " stepped by " + signedNs(step) + ", " + signedNs(clock->stepped) + " in all" +
        (clock->stepped == 0 ? std::string(" (nothing to step back)")
                             : " (were qvtk killed before it steps back, by hand: " +
                                   stepCommand(*clock->clock, -clock->stepped) + ")"));
}

// A step whose record never came (the child was ended between the clock call and the record):
// made or not, as the clock's offset from CLOCK_MONOTONIC_RAW since it was found tells; the
// corrections in between move it by far less than a step of verify's.
void ClockCustody::resolveInFlight() {
    const long slot = inFlight_->slot;
    Held* held = slot < 0 ? nullptr : this->held(size_t(slot));
    // Cleared once read, so the same step cannot be counted a second time.
    inFlight_->slot = -1;
    if (!held) {
        return;
    }
    const int64_t step = inFlight_->step;
    const ClockState now = readClockState(*held->clock);
    // Without both times there is no offset to compare. The count stays as it is, and the doubt
    // goes into the report.
    if (!now.timeKnown || !held->found.timeKnown) {
        held->inFlightNote =
            "a step of " + signedNs(step) +
            " was being made when the keeper's process ended, and the clock could not be read to "
            "tell whether it was: taken as not made";
        return;
    }
    // What the clock moved beyond the counted steps is compared with the step and with zero, and
    // the nearer one wins. For a step of 500000 ns, a move of 500020 is 20 from the step, so it
    // was made; a move of 20 is nearer zero, so it was not. A tie counts as not made.
    const int64_t moved = offsetOf(now) - offsetOf(held->found) - held->stepped;
    const bool made = llabs(moved - step) < llabs(moved);
    if (made) {
        // Joining the sum is what makes restoreOne() step it back like a recorded step.
        held->stepped += step;
    }
    held->inFlightNote = "a step of " + signedNs(step) +
                         " was being made when the keeper's process ended; the clock had moved " +
                         signedNs(moved) +
                         " against CLOCK_MONOTONIC_RAW besides the steps counted, so it was taken as " +
                         (made ? "made" : "not made");
}

void ClockCustody::restoreOne(Held& held) {
    held.tried = true;
    // A clock that still holds what was found is not written: nothing can fail there.
    const ClockState now = readClockState(*held.clock);
    held.frequencyWritten = !sameFrequency(*held.clock, held.found, now);
    if (held.frequencyWritten) {
        held.frequencyFailure = writeFrequency(*held.clock, held.found);
    }
    // A sum of zero needs no step, even if the keeper made several that cancelled out.
    if (held.stepped != 0) {
        held.stepFailure = stepClock(*held.clock, -held.stepped);
        if (held.stepFailure.empty()) {
            held.steppedBack = -held.stepped;
        }
    }
    held.after = readClockState(*held.clock);
    // The frequency is judged by what reads back, not by the result of the write. A step cannot be
    // read back that way, as the clock runs on, so the result of its call decides.
    held.restored = held.stepFailure.empty() && sameFrequency(*held.clock, held.found, held.after);
    // Released only after the read back, and on failure too. The lock keeps its path, which
    // write() still reports.
    held.lock.release();
}

bool ClockCustody::restore() {
    // A second call writes to no clock; it only repeats the verdict of the first.
    if (restored_) {
        return leftState().empty();
    }
    restored_ = true;
    // Must come before the loop, because it may change the sum that restoreOne() steps back.
    resolveInFlight();
    bool all = true;
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        Held& clock = *held_[*it];
        restoreOne(clock);
        // One clock's failure is remembered but does not keep the others from being put back.
        all = all && clock.restored;
    }
    return all;
}

std::string ClockCustody::leftState() const {
    std::string text;
    for (size_t slot : order_) {
        const Held& held = *held_.at(slot);
        // A clock not yet tried is skipped as well, so before restore() the text is empty.
        if (!held.tried || held.restored) {
            continue;
        }
        const KernelClock& clock = *held.clock;
        std::string left = clock.name() + " is left";
        if (!held.after.frequencyKnown) {
            left += " at a frequency that cannot be read (" + held.after.frequencyFailure + ")";
        } else if (!sameFrequency(clock, held.found, held.after)) {
            left += " at " + describeFrequency(clock, held.after.tick, held.after.freq);
        }
        // Also true when the frequency could not be read back, so that case gets the command by
        // hand too. An empty frequencyFailure here means that no write reported an error and the
        // clock still does not hold what was found.
        if (!sameFrequency(clock, held.found, held.after)) {
            left +=
                " instead of " + describeFrequency(clock, held.found.tick, held.found.freq) + " (" +
                (held.frequencyFailure.empty() ? "it did not read back as written" : held.frequencyFailure) +
                "; by hand: " + frequencyCommand(clock, held.found.tick, held.found.freq) + ")";
        } else {
            left += " at the frequency found";
        }
        if (!held.stepFailure.empty()) {
            // The step back failed, so the clock is still off by the whole sum: with +300 ns here,
            // the command by hand steps by -300.
            left += ", and " + signedNs(held.stepped) + " from where it stood before the keeper's steps (" +
                    held.stepFailure + "; by hand: " + stepCommand(clock, -held.stepped) + ")";
        }
        text += (text.empty() ? "" : "; ") + left;
    }
    return text;
}

void ClockCustody::write(Output& out) const {
    // With no clock claimed nothing is written, so the JSON has no "clocks" key at all rather than
    // an empty array.
    if (order_.empty()) {
        return;
    }
    if (out.json()) {
        out.beginArray("clocks");
    }
    for (size_t slot : order_) {
        const Held& held = *held_.at(slot);
        const KernelClock& clock = *held.clock;
        std::vector<std::string> notLearnt;
        if (!held.found.timeKnown) {
            notLearnt.push_back("the time: " + held.found.timeFailure);
        }
        if (!held.inFlightNote.empty()) {
            notLearnt.push_back(held.inFlightNote);
        }
        std::vector<std::string> notPutBack;
        // restoreOne() writes the frequency and steps back, nothing else, so other modes can only
        // be reported. They are shown in hex: 16 appears as 0x10.
        if (held.otherModes) {
            char modes[32];
            snprintf(modes, sizeof modes, "0x%lx", held.otherModes);
            notPutBack.push_back(std::string("what the keeper wrote with modes ") + modes +
                                 " besides the frequency, tick and steps");
        }

        if (!out.json()) {
            const std::string head = "clock " + clock.name() + ": ";
            out.line(head + "found " + describeFrequency(clock, held.found.tick, held.found.freq) +
                     (held.found.timeKnown
                          ? ", " + secondsText(held.found.time.time) + " s at CLOCK_MONOTONIC_RAW " +
                                secondsText(held.found.time.raw) + " s"
                          : ""));
            // Before restore() has tried this clock, only what was found is reported; the JSON
            // below follows the same rule.
            if (held.tried) {
                std::string back = held.restored ? "put back " : "NOT put back, wrote ";
                back += describeFrequency(clock, held.found.tick, held.found.freq) +
                        (held.frequencyWritten ? "" : " (still held: not written)") +
                        (held.frequencyFailure.empty() ? "" : " (" + held.frequencyFailure + ")");
                if (held.stepped != 0) {
                    back += ", stepped back " + signedNs(-held.stepped) +
                            (held.stepFailure.empty() ? "" : " (" + held.stepFailure + ")");
                }
                back += held.after.frequencyKnown
                            ? "; reads back " + describeFrequency(clock, held.after.tick, held.after.freq)
                            : "; cannot be read back: " + held.after.frequencyFailure;
                out.line(head + back);
            }
            for (const std::string& note : notLearnt) {
                out.line(head + "not learnt: " + note);
            }
            for (const std::string& note : notPutBack) {
                out.line(head + "not put back: " + note);
            }
            continue;
        }
        out.beginObject(nullptr);
        out.text("clock", clock.name());
        out.text("lock", held.lock.path());
        out.beginObject("found");
        if (clock.system()) {
            out.number("tick", held.found.tick);
        }
        out.number("freq", held.found.freq);
        // freq counts 65536 to one part per million, so dividing by 65.536 gives parts per
        // billion: 65536 becomes 1000.
        out.decimal("ppb", double(held.found.freq) / 65.536, 3);
        if (held.found.timeKnown) {
            out.number("time", held.found.time.time);
            out.number("raw", held.found.time.raw);
        }
        out.end();
        if (held.tried) {
            out.beginObject("putBack");
            if (clock.system()) {
                out.number("tick", held.found.tick);
            }
            // This is the target, given even when the clock still held it; frequencyWritten tells
            // whether a write was attempted.
            out.number("freq", held.found.freq);
            out.flag("frequencyWritten", held.frequencyWritten);
            if (!held.frequencyFailure.empty()) {
                out.text("frequencyFailure", held.frequencyFailure);
            }
            out.number("steppedBack", held.steppedBack);
            if (!held.stepFailure.empty()) {
                out.text("stepFailure", held.stepFailure);
            }
            out.end();
            out.beginObject("readBack");
            if (held.after.frequencyKnown) {
                if (clock.system()) {
                    out.number("tick", held.after.tick);
                }
                out.number("freq", held.after.freq);
            } else {
                out.text("failure", held.after.frequencyFailure);
            }
            out.end();
            out.flag("restored", held.restored);
        }
        // Both note arrays are written even when empty, so a reader of the JSON can rely on the
        // keys.
        out.beginArray("notLearnt");
        for (const std::string& note : notLearnt) {
            out.text(nullptr, note);
        }
        out.end();
        out.beginArray("notPutBack");
        for (const std::string& note : notPutBack) {
            out.text(nullptr, note);
        }
        out.end();
        out.end();
    }
    if (out.json()) {
        out.end();
    }
}

} // namespace qvtk
