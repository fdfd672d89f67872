#include "check.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hooks.h"
#include "keeper.h"
#include "qverr/codes.h"
#include "qverr/scoped_status.h"

namespace qvtk {

namespace {

constexpr int initialisationCycles = 1000;

// The checks in the order they run; those not run count as failed.
const char* const checkNames[] = {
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

struct Result {
    bool run = false;
    bool passed = false;
    std::string detail;
};

size_t indexOf(const char* check) {
    for (size_t i = 0; i < std::size(checkNames); ++i) {
        if (strcmp(checkNames[i], check) == 0) {
            return i;
        }
    }
    abort(); // a check name not in the list is a fault of this file
}

// The checks run in a child process, so that a keeper that crashes still gets its report. The
// child sends records through a pipe: "<kind> <index> <flag> <length>\n" and length bytes of text.
// B: a check begins; R: its result (flag: passed); O: the keeper exports no hook setter;
// N: why the remaining checks did not run; E: the run ended.
void sendRecord(int fd, char kind, size_t index, bool flag, const std::string& text) {
    char header[64];
    const int length =
        snprintf(header, sizeof header, "%c %zu %d %zu\n", kind, index, int(flag), text.size());
    const std::string record = std::string(header, size_t(length)) + text;
    for (size_t done = 0; done < record.size();) {
        const ssize_t n = write(fd, record.data() + done, record.size() - done);
        if (n <= 0) {
            return;
        }
        done += size_t(n);
    }
}

// What the parent makes of the records.
struct Report {
    Result results[std::size(checkNames)];
    bool readOnly = false;
    bool ended = false;
    std::string notRun = "the check process ended early";
    long running = -1; // the check that began last and has no result

    void take(const std::string& stream) {
        size_t at = 0;
        while (at < stream.size()) {
            const size_t newline = stream.find('\n', at);
            char kind = 0;
            size_t index = 0, length = 0;
            int flag = 0;
            if (newline == std::string::npos ||
                sscanf(stream.c_str() + at, "%c %zu %d %zu", &kind, &index, &flag, &length) != 4 ||
                index >= std::size(checkNames) || length > stream.size() - newline - 1) {
                return;
            }
            const std::string text = stream.substr(newline + 1, length);
            at = newline + 1 + length;
            if (kind == 'B') {
                running = long(index);
            } else if (kind == 'R') {
                results[index] = {true, flag != 0, text};
                running = running == long(index) ? -1 : running;
            } else if (kind == 'O') {
                readOnly = flag != 0;
            } else if (kind == 'N') {
                notRun = text;
            } else if (kind == 'E') {
                ended = true;
            }
        }
    }

    // A child that did not end: the check it was in fails with the way the child ended.
    void ending(int waitStatus) {
        if (ended) {
            return;
        }
        std::string how = "the check process ended early";
        if (WIFSIGNALED(waitStatus)) {
            how = "the keeper crashed (signal " + std::to_string(WTERMSIG(waitStatus)) + ", " +
                  strsignal(WTERMSIG(waitStatus)) + ")";
        } else if (WIFEXITED(waitStatus)) {
            how =
                "the keeper ended the process (exit status " + std::to_string(WEXITSTATUS(waitStatus)) + ")";
        }
        if (running >= 0) {
            results[running] = {true, false, how + " during this check"};
            notRun = how + " during \"" + std::string(checkNames[running]) + "\"";
        } else {
            notRun = how;
        }
    }

    // The text form is one line per check; the JSON form an array of check objects.
    int write(Output& out, const std::string& path) const {
        int passed = 0, failed = 0;
        out.text("file", path);
        if (out.json()) {
            out.flag("readOnly", readOnly);
            out.beginArray("checks");
        } else if (readOnly) {
            out.line("note: the keeper exports no hook setter; only the read-only checks ran");
        }
        for (size_t i = 0; i < std::size(checkNames); ++i) {
            const Result& result = results[i];
            const bool pass = result.run && result.passed;
            const std::string detail = result.run ? result.detail : "not run: " + notRun;
            (pass ? passed : failed) += 1;
            out.line(std::string(pass ? "PASS " : "FAIL ") + checkNames[i] + ": " + detail);
            if (out.json()) {
                out.beginObject(nullptr);
                out.text("check", checkNames[i]);
                out.flag("passed", pass);
                out.flag("run", result.run);
                out.text("detail", detail);
                out.end();
            }
        }
        if (out.json()) {
            out.end();
            out.number("passed", passed);
            out.number("failed", failed);
        }
        out.line(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
        return failed;
    }
};

// Standard output goes to a temporary file while the keeper is in the process, so that anything
// the keeper prints is caught (and kept out of the report).
class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        if (file_ && saved_ >= 0) {
            dup2(fileno(file_), STDOUT_FILENO);
        }
    }
    ~StdoutCapture() { restore(); }

    // Puts standard output back and returns what was written meanwhile.
    std::string restore() {
        std::string text;
        if (saved_ < 0) {
            return text;
        }
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        if (file_) {
            rewind(file_);
            char chunk[4096];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) {
                text.append(chunk, n);
            }
            fclose(file_);
            file_ = nullptr;
        }
        return text;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
};

int countDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

// Children of this process, running or not yet reaped.
int countChildren() {
    DIR* dir = opendir("/proc");
    if (!dir) {
        return -1;
    }
    const long self = long(getpid());
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        FILE* stat = fopen(path.c_str(), "r");
        if (!stat) {
            continue;
        }
        char line[512];
        const bool read = fgets(line, sizeof line, stat) != nullptr;
        fclose(stat);
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so start after the last ')'.
        const char* close = read ? strrchr(line, ')') : nullptr;
        long parent = 0;
        char state = 0;
        if (close && sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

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

class Checker {
public:
    Checker(const Options& options, const std::string& path, int channel)
        : options_(options), path_(path), channel_(channel) {}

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
        if (installRecordingHooks(e()) == 0) {
            readOnly_ = true;
            return;
        }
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
        keeper_.reset();
    }

    void finish(const std::string& printed) {
        if (!loaded_) {
            return;
        }
        set("nothing written to standard output", printed.empty(),
            printed.empty() ? "the keeper wrote nothing to standard output"
                            : "the keeper wrote " + std::to_string(printed.size()) +
                                  " bytes to standard output: \"" + printed.substr(0, 60) + "\"");
        set("nothing thrown", thrown_.empty(),
            thrown_.empty() ? "no call let an exception out" : "exceptions escaped: " + thrown_);
    }

    // The end of the run: the flags the report needs, then the end mark.
    void end() {
        sendRecord(channel_, 'O', 0, readOnly_, "");
        sendRecord(channel_, 'N', 0, false, notRunReason());
        sendRecord(channel_, 'E', 0, false, "");
    }

private:
    const Exports& e() const { return keeper_->exports(); }

    void starting(const char* check) { sendRecord(channel_, 'B', indexOf(check), false, ""); }

    void set(const char* check, bool passed, const std::string& detail) {
        sendRecord(channel_, 'R', indexOf(check), passed, detail);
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

    // Calls into the keeper, catching what a keeper must never let out.
    bool guarded(const char* call, const std::function<void()>& body) {
        try {
            body();
            return true;
        } catch (const std::exception& error) {
            thrown_ += (thrown_.empty() ? "" : "; ") + std::string(call) + " threw \"" + error.what() + "\"";
        } catch (...) {
            thrown_ += (thrown_.empty() ? "" : "; ") + std::string(call) + " threw a non-standard exception";
        }
        return false;
    }

    bool initialise(qverr_StatusRecord* status) {
        const char* config = options_.config ? options_.config->c_str() : "{}";
        if (e().initializeWithPluginConfig) {
            return guarded("qvkrmtk_initializeWithPluginConfig",
                           [&] { e().initializeWithPluginConfig(config, status); });
        }
        return guarded("qvkrmtk_initialize", [&] { e().initialize(status); });
    }

    bool load() {
        starting("load");
        try {
            keeper_ = std::make_unique<Keeper>(path_);
        } catch (const Failure& failure) {
            const char* name = qverr_codeName(failure.code());
            set("load", false,
                failure.what() + std::string(": ") + std::to_string(failure.code()) +
                    (name ? std::string(" (") + name + ") " : " ") + failure.errorData());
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
        guarded("qvkrmtk_getAPIVersion", [&] { version = e().getAPIVersion(); });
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
            guarded("qvkrmtk_getName", [&] { e().getName(name); });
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
            int32_t seeded = -1;
            guarded("qvkrmtk_isSeeded", [&] { seeded = e().isSeeded(); });
            set("seeded 0 after load", seeded == 0, "qvkrmtk_isSeeded gives " + std::to_string(seeded));
        }
    }

    void limitCheck(const char* check) {
        int32_t max = 0, min = 0;
        guarded("qvkrmtk_getMaxCorrectionPerSecond", [&] { max = e().getMaxCorrectionPerSecond(); });
        guarded("qvkrmtk_getMinCorrectionPerSecond", [&] { min = e().getMinCorrectionPerSecond(); });
        set(check, int64_t(min) == -int64_t(max),
            "min " + std::to_string(min) + ", max " + std::to_string(max) +
                (int64_t(min) == -int64_t(max) ? "" : ": the minimum is not the negated maximum"));
    }

    bool initialisationChecks() {
        starting("initialisation");
        qverr::LocalStatus status;
        initialise(&status);
        int32_t seeded = -1;
        guarded("qvkrmtk_isSeeded", [&] { seeded = e().isSeeded(); });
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
        guarded("qvkrmtk_setCorrectionPerSecond", [&] { e().setCorrectionPerSecond(value, &status); });
        CorrectionOutcome outcome{status.code, recordedCalls().size(),
                                  std::to_string(value) + " gives " + statusText(status)};
        if (outcome.writes) {
            outcome.text += " with " + callsText();
        }
        clearRecordedCalls();
        return outcome;
    }

    void correctionChecks() {
        const int32_t max = e().getMaxCorrectionPerSecond();
        const int32_t min = e().getMinCorrectionPerSecond();
        starting("correction at the limits");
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
        guarded("qvkrmtk_snapTime", [&] { e().snapTime(0, &status); });
        const int32_t seeded = e().isSeeded();
        set("step sets seeded", status.code >= 0 && seeded == 1,
            "a step of 0 ns gives " + statusText(status) + ", seeded " + std::to_string(seeded) +
                (recordedCalls().empty() ? "" : ", recorded " + callsText()));
        clearRecordedCalls();

        starting("initialisation repeated");
        qverr::LocalStatus again;
        initialise(&again);
        const int32_t seededAgain = e().isSeeded();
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
        e().setClockGettimeFunc(&failingClockGettime);
        const int64_t untouched = 0x0123456789ABCDEF;
        int64_t time = untouched;
        qverr::LocalStatus status;
        const bool returned = guarded("qvkrmtk_getTime", [&] { e().getTime(&time, &status); });
        installRecordingHooks(e());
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
        const int64_t beyond = int64_t(e().getMaxCorrectionPerSecond()) + 1;
        std::string changedBy;
        auto keeps = [&](const char* call) {
            if (changedBy.empty() && (status.code != heldCode || strcmp(status.jsonBuffer, heldText) != 0)) {
                changedBy = std::string(call) + " changed it to " + statusText(status);
            }
        };
        guarded("qvkrmtk_getTime", [&] { e().getTime(&time, &status); });
        keeps("qvkrmtk_getTime");
        guarded("qvkrmtk_getCorrectionPerSecond", [&] { e().getCorrectionPerSecond(&correction, &status); });
        keeps("qvkrmtk_getCorrectionPerSecond");
        guarded("qvkrmtk_setCorrectionPerSecond", [&] {
            e().setCorrectionPerSecond(beyond > INT32_MAX ? INT32_MAX : int32_t(beyond), &status);
        });
        keeps("qvkrmtk_setCorrectionPerSecond");
        guarded("qvkrmtk_snapTime", [&] { e().snapTime(0, &status); });
        keeps("qvkrmtk_snapTime");
        clearRecordedCalls();
        set("status holding an error", changedBy.empty(),
            changedBy.empty() ? "code -52008 and its text kept through getTime, getCorrectionPerSecond, "
                                "setCorrectionPerSecond beyond the maximum and snapTime"
                              : changedBy);
    }

    void finalisationChecks() {
        starting("finalisation repeated");
        const bool first = guarded("qvkrmtk_finalize", [&] { e().finalize(); });
        const bool second = guarded("qvkrmtk_finalize", [&] { e().finalize(); });
        set("finalisation repeated", first && second,
            first && second ? "two calls returned" : "a call threw");
        starting("version after finalisation");
        int32_t version = 0;
        guarded("qvkrmtk_getAPIVersion", [&] { version = e().getAPIVersion(); });
        set("version after finalisation", version == QVKRMTK_API_VERSION,
            "qvkrmtk_getAPIVersion gives " + std::to_string(version) + ", expected 3");
    }

    void cycleCheck() {
        starting("descriptors and children after 1000 cycles");
        const int descriptors = countDescriptors();
        const int children = countChildren();
        // The keeper's log lines of a thousand initialisations would bury the report.
        const int mask = setlogmask(LOG_MASK(LOG_EMERG));
        int failures = 0;
        std::string firstFailure;
        for (int i = 0; i < initialisationCycles; ++i) {
            qverr::LocalStatus status;
            initialise(&status);
            if (status.code < 0 && failures++ == 0) {
                firstFailure = statusText(status);
            }
            guarded("qvkrmtk_finalize", [&] { e().finalize(); });
        }
        setlogmask(mask);
        clearRecordedCalls();
        const int descriptorsAfter = countDescriptors();
        const int childrenAfter = countChildren();
        std::string detail = "descriptors " + std::to_string(descriptors) + " before, " +
                             std::to_string(descriptorsAfter) + " after; children " +
                             std::to_string(children) + " before, " + std::to_string(childrenAfter) +
                             " after";
        if (failures) {
            detail += "; " + std::to_string(failures) + " initialisations failed, first with " + firstFailure;
        }
        set("descriptors and children after 1000 cycles",
            descriptorsAfter <= descriptors && childrenAfter <= children, detail);
    }

    const Options& options_;
    std::string path_;
    std::unique_ptr<Keeper> keeper_;
    bool loaded_ = false;
    int channel_;
    bool versionHolds_ = true;
    std::string versionProblem_;
    std::string missing_; // required exports the keeper lacks
    bool readOnly_ = false;
    std::string thrown_;
};

} // namespace

ExitStatus runCheck(const Options& options, Output& out) {
    const std::string path = keeperPath(options.keeper);
    int channel[2];
    if (pipe(channel) != 0) {
        throw Failure(exitKeeper, std::string("cannot start the check: pipe: ") + strerror(errno));
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        throw Failure(exitKeeper, std::string("cannot start the check: fork: ") + strerror(errno));
    }
    if (child == 0) {
        close(channel[0]);
        {
            Checker checker(options, path, channel[1]);
            StdoutCapture capture;
            checker.run();
            checker.unload();
            checker.finish(capture.restore());
            checker.end();
        }
        _exit(0);
    }
    close(channel[1]);
    std::string stream;
    char chunk[4096];
    ssize_t n;
    while ((n = read(channel[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        stream.append(chunk, size_t(n > 0 ? n : 0));
    }
    close(channel[0]);
    int waitStatus = 0;
    while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    Report report;
    report.take(stream);
    report.ending(waitStatus);
    return report.write(out, path) == 0 ? exitSuccess : exitKeeper;
}

} // namespace qvtk
