// qvtk: loads a time keeper the way the daemon does, drives it and checks it against the
// plug-in contract.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "command_line.h"
#include "failure.h"
#include "keeper.h"
#include "output.h"
#include "qverr/codes.h"
#include "qverr/component.h"
#include "qvsysq/load_time.h"
#include "stdout_capture.h"

QVERR_DEFINE_COMPONENT("qvtk");

namespace {

// The standard-directory table is built while the program loads, before main, as in every
// deliverable of the kit.
struct TableAtLoad {
    TableAtLoad() { qvsysq::buildTableAtLoad(); }
} tableAtLoad;

using qvtk::Failure;

void writeFailure(const Failure& failure, qvtk::Output& out) {
    if (out.json()) {
        out.beginObject("error");
        out.text("message", failure.what());
        if (failure.hasCode()) {
            out.number("code", failure.code());
            const char* name = qverr_codeName(failure.code());
            name ? out.text("name", name) : out.null("name");
            failure.errorData().empty() ? out.null("data") : out.document("data", failure.errorData());
        }
        out.end();
        return;
    }
    std::string text = "qvtk: " + std::string(failure.what()) + "\n";
    if (failure.hasCode() && !failure.recordInMessage()) {
        const char* name = qverr_codeName(failure.code());
        text += "  code: " + std::to_string(failure.code()) + " (" + (name ? name : "unknown code") + ")\n";
        if (!failure.errorData().empty()) {
            text += "  error data: " + qvtk::prettyJson(failure.errorData(), 2) + "\n";
        }
    }
    fputs(text.c_str(), stderr);
}

// While the keeper is in the process (load to unload), what it prints to standard output is kept
// apart and shown as the keeper's, after qvtk's own result.
qvtk::StdoutCapture* activeCapture = nullptr;

// What the keeper printed, shown up to this many bytes.
constexpr size_t keeperOutputShown = 64 * 1024;

void writeKeeperOutput(const qvtk::StdoutCapture::Printed& printed, qvtk::Output& out) {
    if (printed.size == 0) {
        return;
    }
    std::string text = printed.head;
    if (printed.size > printed.head.size()) {
        text += "\n[" + std::to_string(printed.size) + " bytes in all]\n";
    }
    if (out.json()) {
        out.text("keeperOutput", text);
    } else {
        fprintf(stderr, "qvtk: the keeper printed to standard output:\n%s%s", text.c_str(),
                text.empty() || text.back() == '\n' ? "" : "\n");
    }
}

int run(int argc, char** argv, qvtk::Output& out, qvtk::Options& options) {
    if (!qvtk::parseCommandLine(argc, argv, &options)) {
        fputs(qvtk::helpText().c_str(), stdout);
        return qvtk::exitSuccess;
    }
    const qvtk::Command& command = *qvtk::findCommand(options.command);
    out.text("command", options.command);
    if (!command.capturesInProcess) {
        return command.run(options, out);
    }
    qvtk::StdoutCapture capture(keeperOutputShown);
    activeCapture = &capture;
    try {
        const int status = command.run(options, out);
        activeCapture = nullptr;
        writeKeeperOutput(capture.restore(), out);
        return status;
    } catch (...) {
        activeCapture = nullptr;
        writeKeeperOutput(capture.restore(), out);
        throw;
    }
}

bool wantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

// Writes text to standard output in one piece; false (errno set) when that fails.
bool writeOut(const std::string& text) {
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, at, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            errno = written == 0 ? EIO : errno;
            return false;
        }
        at += written;
        left -= size_t(written);
    }
    return true;
}

qvtk::Output* liveOutput = nullptr;
pid_t mainProcess = 0;
bool mainEnded = false;
bool stdoutClosed = false;

// A keeper that calls exit() inside a call (its own error path, or a library's) would end qvtk
// with whatever status it chose and without the promised output: report it as a contract breach.
void atExit() {
    const char* call = qvtk::keeperCallInProgress();
    if (mainEnded || !call || getpid() != mainProcess || !liveOutput) {
        return;
    }
    if (activeCapture) {
        writeKeeperOutput(activeCapture->restore(), *liveOutput);
    }
    liveOutput->endAll();
    writeFailure(Failure(qvtk::exitKeeper, std::string("the keeper ended the process (exit) inside ") + call +
                                               ", which a daemon would not survive"),
                 *liveOutput);
    if (liveOutput->json()) {
        liveOutput->number("exitStatus", qvtk::exitKeeper);
    }
    fflush(stderr);
    (void)writeOut(liveOutput->finish());
    _exit(qvtk::exitKeeper);
}

} // namespace

int main(int argc, char** argv) {
    // A closed standard output is reported at the end; until then /dev/null holds its place, so
    // that no descriptor the keeper opens becomes qvtk's output.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
        stdoutClosed = open("/dev/null", O_WRONLY) == STDOUT_FILENO;
    }
    // The keeper's log lines go to standard error too, labelled as the keeper's, so that a user
    // sees why a call failed and whose words those are.
    openlog("keeper log", LOG_PERROR, 0);
    qvtk::Output out(wantsJson(argc, argv));
    liveOutput = &out;
    mainProcess = getpid();
    atexit(atExit);
    qvtk::Options options;
    int status;
    try {
        status = run(argc, argv, out, options);
    } catch (const Failure& failure) {
        writeFailure(failure, out);
        status = failure.status();
    } catch (const std::exception& error) {
        writeFailure(Failure(qvtk::exitKeeper, std::string("an exception escaped: ") + error.what()), out);
        status = qvtk::exitKeeper;
    } catch (...) {
        writeFailure(Failure(qvtk::exitKeeper, "a non-standard exception escaped"), out);
        status = qvtk::exitKeeper;
    }
    if (out.json()) {
        out.number("exitStatus", status);
    }
    const std::string text = out.finish();
    mainEnded = true;
    if (fflush(stdout) != 0 || stdoutClosed || !writeOut(text)) {
        fprintf(stderr, "qvtk: error writing standard output: %s\n", strerror(stdoutClosed ? EBADF : errno));
        // A clock left changed says more than the lost output.
        return status == qvtk::exitRestoreFailed ? status : qvtk::exitOutputFailed;
    }
    return status;
}
