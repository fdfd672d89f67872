#include "check_process.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>

#include "census.h"
#include "check_protocol.h"
#include "failure.h"
#include "hooks.h"
#include "keeper.h"
#include "qverr/codes.h"
#include "qverr/scoped_status.h"

namespace qvtk {

const char* const checkNames[checkCount] = {
    "load",
    "exports",
    "version before initialisation",
    "name fits 16 bytes",
    "limits before initialisation",
    "seeded 0 after load",
    "initialisation",
    "limits after initialisation",
    "correction at the limits",
    "correction beyond the limits",
    "step sets seeded",
    "initialisation repeated",
    "failing read hook",
    "status holding an error",
    "finalisation repeated",
    "version after finalisation",
    "descriptors and children after 1000 cycles",
    "nothing written to standard output",
    "nothing thrown",
};

namespace {

constexpr int initialisationCycles = 1000;
// Healthy keepers take milliseconds per cycle; this leaves a slow machine, the sanitizers and an
// emulator a wide margin, and still ends a keeper whose every call takes seconds.
constexpr long cyclesAllowanceMs = 180000;
// Ending a thousand processes takes a few rounds of /proc, each a fraction of a second.
constexpr long leftoversAllowanceMs = 60000;
// A copy of the check process ends as a failed exec would.
constexpr int copyExitStatus = 127;

size_t indexOf(const char* check) {
    for (size_t i = 0; i < checkCount; ++i) {
        if (strcmp(checkNames[i], check) == 0) {
            return i;
        }
    }
    abort(); // a check name not in the list is a fault of this file
}

// Standard output goes to a temporary file while the keeper is in the process, so that anything
// the keeper prints is caught (and kept out of the report).
class StdoutCapture {
public:
    struct Printed {
        size_t size = 0;
        std::string head; // the first bytes
    };

    StdoutCapture() {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        if (file_ && saved_ >= 0) {
            dup2(fileno(file_), STDOUT_FILENO);
        }
    }
    ~StdoutCapture() { restore(); }

    // Puts standard output back and tells what was written meanwhile.
    Printed restore() {
        Printed printed;
        if (saved_ < 0) {
            return printed;
        }
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        if (file_) {
            struct stat status;
            if (fstat(fileno(file_), &status) == 0) {
                printed.size = size_t(status.st_size);
            }
            char head[60];
            const ssize_t n = pread(fileno(file_), head, sizeof head, 0);
            printed.head.assign(head, n > 0 ? size_t(n) : 0);
            fclose(file_);
            file_ = nullptr;
        }
        return printed;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
};

std::string statusText(const qverr_StatusRecord& status) {
    const char* name = qverr_codeName(status.code);
    std::string text = std::to_string(status.code) + (name ? std::string(" (") + name + ")" : "");
    if (status.jsonBuffer && strcmp(status.jsonBuffer, "{}") != 0) {
        text += " " + std::string(status.jsonBuffer);
    }
    return text;
}

std::string callsText() {
    std::string text;
    for (const RecordedCall& call : recordedCalls()) {
        text += (text.empty() ? "" : ", ") + describe(call);
    }
    return text;
}

std::string countText(const Count& count) {
    return count.ok() ? std::to_string(count.value) : "uncounted";
}

class Checker {
public:
    Checker(const Options& options, const std::string& path, RecordWriter& writer, CheckProcessState* state)
        : options_(options), path_(path), writer_(writer), state_(state), owner_(getpid()) {}

    void run() {
        if (!load()) {
            return;
        }
        checkExports();
        if (!versionHolds_) {
            return;
        }
        readOnlyChecks();
        if (!missing_.empty()) {
            return;
        }
        int setters = 0;
        call("the hook setters", [&] { setters = installRecordingHooks(e()); });
        if (setters == 0) {
            readOnly_ = true;
            return;
        }
        takeBaseline();
        if (initialisationChecks()) {
            correctionChecks();
            stepAndRepeatChecks();
            readFailureCheck();
            heldErrorCheck();
        }
        finalisationChecks();
        cycleCheck();
    }

    // Unload (before the capture ends, so that anything printed at unload is caught too).
    void unload() {
        if (loaded_) {
            starting("nothing written to standard output");
        }
        call("dlclose", [&] { keeper_.reset(); });
    }

    void finish(const StdoutCapture::Printed& printed) {
        if (!loaded_) {
            return;
        }
        set("nothing written to standard output", printed.size == 0,
            printed.size == 0 ? "the keeper wrote nothing to standard output"
                              : "the keeper wrote " + std::to_string(printed.size) +
                                    " bytes to standard output: \"" + printed.head + "\"");
        set("nothing thrown", thrown_.empty(),
            thrown_.empty() ? "no call let an exception out" : "exceptions escaped: " + thrown_);
    }

    // The end of the run: what the keeper left running is ended, then the flags the report needs
    // and the end mark.
    void end() {
        endLeftovers(true);
        send(recordReadOnly, 0, readOnly_, "");
        send(recordNotRun, 0, 0, notRunReason());
        send(recordEnd, 0, 0, "");
    }

private:
    const Exports& e() const { return keeper_->exports(); }

    // Every record goes through here: without its channel the check process has nothing left to do.
    void send(char kind, size_t index, long value, const std::string& text) {
        if (!writer_.send(kind, index, value, text)) {
            channelLost();
        }
    }

    [[noreturn]] void channelLost() {
        state_->channelLostBy = getpid();
        endLeftovers(false);
        _exit(1);
    }

    // This process is the subreaper of everything the keeper started.
    void endLeftovers(bool report) {
        reserve_.release();
        if (report) {
            send(recordSpan, current_, leftoversAllowanceMs, "ending the processes left by the keeper");
        }
        const Leftovers leftovers = killDescendants();
        if (!report) {
            return;
        }
        send(recordReturned, current_, 0, "");
        for (const Process& process : leftovers.processes) {
            send(recordLeftover, 0, long(process.pid), process.name);
        }
        if (!leftovers.failure.empty()) {
            send(recordLeftover, 0, -1, leftovers.failure);
        }
    }

    void starting(const char* check) {
        current_ = indexOf(check);
        send(recordBegin, current_, 0, "");
    }

    void set(const char* check, bool passed, const std::string& detail) {
        send(recordResult, indexOf(check), passed, detail);
    }

    std::string notRunReason() const {
        if (!loaded_) {
            return "the keeper was not loaded";
        }
        if (!versionHolds_) {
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

    // Every entry into the keeper: qvtk learns of the call before it begins and after it returns
    // (it gives the call allowanceMs), and what a keeper must never let out is caught. A process
    // other than this one coming back from the call is a copy that the keeper forked and let
    // return: it says so and ends before it does anything else.
    template <typename Body> bool call(const char* name, Body&& body, long allowanceMs = callAllowanceMs) {
        send(recordCall, current_, allowanceMs, name);
        bool returned = false;
        try {
            body();
            returned = true;
        } catch (const std::exception& error) {
            thrown_ += (thrown_.empty() ? "" : "; ") + std::string(name) + " threw \"" + error.what() + "\"";
        } catch (...) {
            thrown_ += (thrown_.empty() ? "" : "; ") + std::string(name) + " threw a non-standard exception";
        }
        if (getpid() != owner_) {
            writer_.send(recordCopy, current_, 0, name);
            _exit(copyExitStatus);
        }
        send(recordReturned, current_, 0, "");
        return returned;
    }

    bool initialise(qverr_StatusRecord* status) {
        const char* config = options_.config ? options_.config->c_str() : "{}";
        if (e().initializeWithPluginConfig) {
            return call("qvkrmtk_initializeWithPluginConfig",
                        [&] { e().initializeWithPluginConfig(config, status); });
        }
        return call("qvkrmtk_initialize", [&] { e().initialize(status); });
    }

    int32_t isSeeded() {
        int32_t seeded = -1;
        call("qvkrmtk_isSeeded", [&] { seeded = e().isSeeded(); });
        return seeded;
    }

    int32_t maxCorrection() {
        int32_t max = 0;
        call("qvkrmtk_getMaxCorrectionPerSecond", [&] { max = e().getMaxCorrectionPerSecond(); });
        return max;
    }

    int32_t minCorrection() {
        int32_t min = 0;
        call("qvkrmtk_getMinCorrectionPerSecond", [&] { min = e().getMinCorrectionPerSecond(); });
        return min;
    }

    bool load() {
        starting("load");
        std::string failure = "the load let an exception out";
        call("dlopen", [&] {
            try {
                keeper_ = std::make_unique<Keeper>(path_);
            } catch (const Failure& error) {
                const char* name = qverr_codeName(error.code());
                failure = error.what() + std::string(": ") + std::to_string(error.code()) +
                          (name ? std::string(" (") + name + ") " : " ") + error.errorData();
            }
        });
        if (!keeper_) {
            set("load", false, failure);
            return false;
        }
        loaded_ = true;
        set("load", true, "dlopen(RTLD_NOW | RTLD_LOCAL) of " + path_);
        return true;
    }

    void checkExports() {
        starting("exports");
        int setters = 0;
        for (const ExportSlot& slot : keeper_->slots()) {
            if (slot.required && !*slot.slot) {
                missing_ += (missing_.empty() ? "" : ", ") + std::string(slot.name);
            }
            setters += !slot.required && *slot.slot && slot.name[0] == '_';
        }
        set("exports", missing_.empty(),
            missing_.empty() ? "every required export present, " + std::to_string(setters) + " hook setters"
                             : "missing: " + missing_);
        if (!e().getAPIVersion) {
            versionHolds_ = false;
            versionProblem_ = "the keeper lacks qvkrmtk_getAPIVersion";
            return;
        }
        starting("version before initialisation");
        int32_t version = 0;
        call("qvkrmtk_getAPIVersion", [&] { version = e().getAPIVersion(); });
        set("version before initialisation", version == QVKRMTK_API_VERSION,
            "qvkrmtk_getAPIVersion gives " + std::to_string(version) + ", expected 3");
        if (version != QVKRMTK_API_VERSION) {
            versionHolds_ = false;
            versionProblem_ = "interface version " + std::to_string(version) + ", not 3";
        }
    }

    // Each runs when the exports it calls are there.
    void readOnlyChecks() {
        if (e().getName) {
            starting("name fits 16 bytes");
            char name[4096];
            memset(name, 0x5A, sizeof name);
            call("qvkrmtk_getName", [&] { e().getName(name); });
            const void* nul = memchr(name, '\0', sizeof name);
            const size_t length = nul ? size_t(static_cast<const char*>(nul) - name) : sizeof name;
            set("name fits 16 bytes", length < 16,
                nul ? "\"" + std::string(name, length) + "\" takes " + std::to_string(length + 1) +
                          " bytes with its NUL"
                    : "no NUL within 4096 bytes");
        }
        if (e().getMaxCorrectionPerSecond && e().getMinCorrectionPerSecond) {
            starting("limits before initialisation");
            limitCheck("limits before initialisation");
        }
        if (e().isSeeded) {
            starting("seeded 0 after load");
            const int32_t seeded = isSeeded();
            set("seeded 0 after load", seeded == 0, "qvkrmtk_isSeeded gives " + std::to_string(seeded));
        }
    }

    void limitCheck(const char* check) {
        const int32_t max = maxCorrection();
        const int32_t min = minCorrection();
        set(check, int64_t(min) == -int64_t(max),
            "min " + std::to_string(min) + ", max " + std::to_string(max) +
                (int64_t(min) == -int64_t(max) ? "" : ": the minimum is not the negated maximum"));
    }

    // What the cycles are measured against, taken before the keeper's first initialisation, so
    // that whatever any initialisation leaves behind counts. The log connection is made first: the
    // host's, not the keeper's.
    void takeBaseline() {
        openlog(nullptr, LOG_PERROR | LOG_NDELAY, 0);
        reserve_.release();
        descriptorsBefore_ = countDescriptors();
        childrenBefore_ = countDescendants();
        reserve_.take();
    }

    bool initialisationChecks() {
        starting("initialisation");
        qverr::LocalStatus status;
        initialise(&status);
        const int32_t seeded = isSeeded();
        const bool passed = status.code >= 0 && seeded == 0;
        set("initialisation", passed,
            status.code < 0
                ? "failed with " + statusText(status)
                : "succeeded, seeded " + std::to_string(seeded) + (seeded == 0 ? "" : ", expected 0"));
        clearRecordedCalls();
        if (status.code < 0) {
            return false;
        }
        starting("limits after initialisation");
        limitCheck("limits after initialisation");
        return true;
    }

    // One correction with the status and the clock-writing calls it made.
    struct CorrectionOutcome {
        int32_t code;
        size_t writes;
        std::string text;
    };
    CorrectionOutcome correct(int32_t value) {
        clearRecordedCalls();
        qverr::LocalStatus status;
        call("qvkrmtk_setCorrectionPerSecond", [&] { e().setCorrectionPerSecond(value, &status); });
        CorrectionOutcome outcome{status.code, recordedCalls().size(),
                                  std::to_string(value) + " gives " + statusText(status)};
        if (outcome.writes) {
            outcome.text += " with " + callsText();
        }
        clearRecordedCalls();
        return outcome;
    }

    void correctionChecks() {
        starting("correction at the limits");
        const int32_t max = maxCorrection();
        const int32_t min = minCorrection();
        const CorrectionOutcome atMax = correct(max);
        const CorrectionOutcome atMin = correct(min);
        set("correction at the limits", atMax.code >= 0 && atMin.code >= 0, atMax.text + "; " + atMin.text);

        starting("correction beyond the limits");
        std::string detail;
        bool passed = true;
        for (const int64_t beyond : {int64_t(max) + 1, int64_t(min) - 1}) {
            if (beyond > INT32_MAX || beyond < INT32_MIN) {
                detail +=
                    (detail.empty() ? "" : "; ") + std::to_string(beyond) + " not representable, skipped";
                continue;
            }
            const CorrectionOutcome outcome = correct(int32_t(beyond));
            const bool ok = outcome.code == qvapalerr_invalidParameter && outcome.writes == 0;
            passed = passed && ok;
            detail += (detail.empty() ? "" : "; ") + outcome.text;
            if (!ok) {
                detail += " (expected -52005 and no clock-writing call)";
            }
        }
        set("correction beyond the limits", passed, detail);
    }

    void stepAndRepeatChecks() {
        starting("step sets seeded");
        qverr::LocalStatus status;
        call("qvkrmtk_snapTime", [&] { e().snapTime(0, &status); });
        const int32_t seeded = isSeeded();
        set("step sets seeded", status.code >= 0 && seeded == 1,
            "a step of 0 ns gives " + statusText(status) + ", seeded " + std::to_string(seeded) +
                (recordedCalls().empty() ? "" : ", recorded " + callsText()));
        clearRecordedCalls();

        starting("initialisation repeated");
        qverr::LocalStatus again;
        initialise(&again);
        const int32_t seededAgain = isSeeded();
        set("initialisation repeated", again.code >= 0 && seededAgain == 0,
            "second initialisation gives " + statusText(again) + ", seeded " + std::to_string(seededAgain) +
                (seededAgain == 0 ? "" : ", expected 0"));
        clearRecordedCalls();
    }

    void readFailureCheck() {
        starting("failing read hook");
        if (!e().setClockGettimeFunc) {
            set("failing read hook", false, "the keeper exports no _setClockGettimeFunc");
            return;
        }
        call("_setClockGettimeFunc", [&] { e().setClockGettimeFunc(&failingClockGettime); });
        const int64_t untouched = 0x0123456789ABCDEF;
        int64_t time = untouched;
        qverr::LocalStatus status;
        const bool returned = call("qvkrmtk_getTime", [&] { e().getTime(&time, &status); });
        call("the hook setters", [&] { installRecordingHooks(e()); });
        if (!returned) {
            set("failing read hook", false,
                "qvkrmtk_getTime with a failing clock_gettime threw instead of giving -1");
            return;
        }
        const bool passed = status.code == qverr_codeKeeperFailed && time == untouched;
        set("failing read hook", passed,
            "qvkrmtk_getTime with a failing clock_gettime gives " + statusText(status) +
                (time == untouched ? ", out value untouched" : ", out value written") +
                (passed ? "" : " (expected -1, out value untouched)"));
    }

    void heldErrorCheck() {
        starting("status holding an error");
        const int32_t heldCode = qvapalerr_osFault;
        const char* heldText = "{\"qvtk\":\"error held by the caller\"}";
        qverr::LocalStatus status;
        qverr_raise(&status, heldCode);
        qverr_setJson(&status, heldText);
        int64_t time = 0;
        int32_t correction = 0;
        const int64_t beyond = int64_t(maxCorrection()) + 1;
        std::string changedBy;
        auto keeps = [&](const char* name) {
            if (changedBy.empty() && (status.code != heldCode || strcmp(status.jsonBuffer, heldText) != 0)) {
                changedBy = std::string(name) + " changed it to " + statusText(status);
            }
        };
        call("qvkrmtk_getTime", [&] { e().getTime(&time, &status); });
        keeps("qvkrmtk_getTime");
        call("qvkrmtk_getCorrectionPerSecond", [&] { e().getCorrectionPerSecond(&correction, &status); });
        keeps("qvkrmtk_getCorrectionPerSecond");
        call("qvkrmtk_setCorrectionPerSecond",
             [&] { e().setCorrectionPerSecond(beyond > INT32_MAX ? INT32_MAX : int32_t(beyond), &status); });
        keeps("qvkrmtk_setCorrectionPerSecond");
        call("qvkrmtk_snapTime", [&] { e().snapTime(0, &status); });
        keeps("qvkrmtk_snapTime");
        clearRecordedCalls();
        set("status holding an error", changedBy.empty(),
            changedBy.empty() ? "code -52008 and its text kept through getTime, getCorrectionPerSecond, "
                                "setCorrectionPerSecond beyond the maximum and snapTime"
                              : changedBy);
    }

    void finalisationChecks() {
        starting("finalisation repeated");
        const bool first = call("qvkrmtk_finalize", [&] { e().finalize(); });
        const bool second = call("qvkrmtk_finalize", [&] { e().finalize(); });
        set("finalisation repeated", first && second,
            first && second ? "two calls returned" : "a call threw");
        starting("version after finalisation");
        int32_t version = 0;
        call("qvkrmtk_getAPIVersion", [&] { version = e().getAPIVersion(); });
        set("version after finalisation", version == QVKRMTK_API_VERSION,
            "qvkrmtk_getAPIVersion gives " + std::to_string(version) + ", expected 3");
    }

    void cycleCheck() {
        starting("descriptors and children after 1000 cycles");
        // The keeper's log lines of a thousand initialisations would bury the report.
        const int mask = setlogmask(LOG_MASK(LOG_EMERG));
        int failures = 0;
        std::string firstFailure;
        send(recordSpan, current_, cyclesAllowanceMs, "1000 initialisations and finalisations");
        for (int i = 0; i < initialisationCycles; ++i) {
            qverr::LocalStatus status;
            initialise(&status);
            if (status.code < 0 && failures++ == 0) {
                firstFailure = statusText(status);
            }
            call("qvkrmtk_finalize", [&] { e().finalize(); });
        }
        send(recordReturned, current_, 0, "");
        setlogmask(mask);
        clearRecordedCalls();
        reserve_.release();
        const Count descriptors = countDescriptors();
        const Count children = countDescendants();
        reserve_.take();
        std::string detail = "descriptors " + countText(descriptorsBefore_) + " before, " +
                             countText(descriptors) + " after; children " + countText(childrenBefore_) +
                             " before, " + countText(children) + " after";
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
        set("descriptors and children after 1000 cycles",
            counted && descriptors.value <= descriptorsBefore_.value &&
                children.value <= childrenBefore_.value,
            detail);
    }

    const Options& options_;
    std::string path_;
    RecordWriter& writer_;
    CheckProcessState* state_;
    const pid_t owner_; // a copy forked by the keeper has another pid
    std::unique_ptr<Keeper> keeper_;
    size_t current_ = 0; // the check begun last
    bool loaded_ = false;
    bool versionHolds_ = true;
    std::string versionProblem_;
    std::string missing_; // required exports the keeper lacks
    bool readOnly_ = false;
    std::string thrown_;
    DescriptorReserve reserve_;
    Count descriptorsBefore_;
    Count childrenBefore_;
};

} // namespace

void runCheckProcess(const Options& options, const std::string& path, int channel, pid_t qvtkPid,
                     CheckProcessState* state) {
    // A process group of its own: a keeper that signals its group reaches only the check. The
    // check ends with qvtk, and whatever the keeper starts and orphans becomes its child, so that
    // the census finds it and the end reaps it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != qvtkPid) {
        _exit(1);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    RecordWriter writer(channel);
    {
        Checker checker(options, path, writer, state);
        StdoutCapture capture;
        checker.run();
        checker.unload();
        checker.finish(capture.restore());
        checker.end();
    }
    _exit(0);
}

} // namespace qvtk
