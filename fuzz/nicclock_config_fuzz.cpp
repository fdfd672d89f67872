// The NIC keeper's qvkrmtk_initializeWithPluginConfig with fuzzed configuration text and hook
// answers, followed by a read, a step, a correction and finalisation. The first seven input bytes
// choose the answers (which calls fail, the PHC index, the device's max_adj, the status record's
// growth and whether it already holds an error); the rest is the configuration text. Every status
// must hold a code the keeper raises (or the one it held before), a valid error-data document,
// and no call may leave a descriptor open or a child process behind. The keeper runs in the test
// sandbox; hooks and the interposed socket query stand in for the device and the kernel.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "census.h"
#include "chain_checks.h"
#include "fake_device.h"
#include "fuzz_check.h"
#include "host_status.h"
#include "keeper_sandbox.h"
#include "libc_interpose.h"
#include "qverr/status.h"

namespace {

qvtesthost::PluginHost* keeper;

struct Answers {
    uint8_t failures =
        0; // bit per call: socket, ts query, open, caps, realtime, device read, settime, adjtime
    int8_t phcIndex = 0;
    int32_t maxAdj = 0;
    uint8_t record = 0; // bit 0: growth refused; bit 1: already holds an error; bit 2: close fails
};
constexpr size_t answerBytes = 7;

Answers readAnswers(const uint8_t* data, size_t size) {
    uint8_t bytes[answerBytes] = {};
    memcpy(bytes, data, size < answerBytes ? size : answerBytes);
    Answers answers;
    answers.failures = bytes[0];
    answers.phcIndex = static_cast<int8_t>(bytes[1]);
    answers.maxAdj = static_cast<int32_t>(uint32_t(bytes[2]) << 24 | uint32_t(bytes[3]) << 16 |
                                          uint32_t(bytes[4]) << 8 | bytes[5]);
    answers.record = bytes[6];
    return answers;
}

void installAnswers(const Answers& answers) {
    using nicclocktest::fakeDevice;
    nicclocktest::installFakeDevice(*keeper);
    qvtest_resetInterpose();
    const auto fails = [&](int bit) { return (answers.failures >> bit & 1) != 0; };
    qvtest_interpose.socketErrno = fails(0) ? EMFILE : 0;
    qvtest_interpose.answerTsInfo = 1;
    qvtest_interpose.tsInfoErrno = fails(1) ? EOPNOTSUPP : 0;
    qvtest_interpose.phcIndex = answers.phcIndex;
    fakeDevice.openAnswer = fails(2)               ? nicclocktest::OpenAnswer::Fail
                            : (answers.record & 4) ? nicclocktest::OpenAnswer::ClosedNumber
                                                   : nicclocktest::OpenAnswer::DevNull;
    fakeDevice.capsErrno = fails(3) ? ENOTTY : 0;
    fakeDevice.maxAdj = answers.maxAdj;
    fakeDevice.realtimeErrno = fails(4) ? EINVAL : 0;
    fakeDevice.deviceGettimeErrno = fails(5) ? ENODEV : 0;
    fakeDevice.settimeErrno = fails(6) ? EPERM : 0;
    fakeDevice.adjtimeErrno = fails(7) ? EINVAL : 0;
}

const int32_t presetCode = -7;
const char presetDocument[] = "{\"first\":\"error\"}";

void prepareRecord(qvtesthost::HostStatus& status, const Answers& answers) {
    status.failGrowth = (answers.record & 1) != 0;
    if (answers.record & 2) {
        status.code = presetCode;
        status.failGrowth = false;
        status.setDocument(presetDocument);
        status.failGrowth = (answers.record & 1) != 0;
    }
}

// A code the keeper raises, or the error the record held before; a valid document.
std::string checkStatus(const qvtesthost::HostStatus& status, const Answers& answers) {
    PROPAGATE(qverrtest::checkRecord(status));
    REQUIRE(status.bufferIsOurs());
    if (answers.record & 2) {
        REQUIRE(status.code == presetCode && status.document() == presetDocument);
        return {};
    }
    static const int32_t raised[] = {0, qverr_codeKeeperFailed, qverr_codeNoPhc, qvapalerr_invalidParameter,
                                     qverr_codePhcLookupFailed};
    bool known = false;
    for (const int32_t code : raised) {
        known = known || status.code == code;
    }
    REQUIRE(known);
    if (status.code != 0 && !status.failGrowth) {
        REQUIRE(status.document().find("\"component\":\"nicclock\",\"nicclock_debug\":{}") !=
                std::string::npos);
    }
    return {};
}

std::string runKeeper(const uint8_t* data, size_t size) {
    const Answers answers = readAnswers(data, size);
    const std::string config =
        size > answerBytes ? std::string(data + answerBytes, data + size) : std::string();
    installAnswers(answers);
    const int lowest = qvkh_lowestFreeDescriptor();
    char children[512];
    const int childrenLength = qvkh_childProcesses(children, sizeof children);
    {
        qvtesthost::HostStatus status;
        prepareRecord(status, answers);
        keeper->initializeWithPluginConfig(config.c_str(), &status);
        PROPAGATE(checkStatus(status, answers));
    }
    {
        qvtesthost::HostStatus status;
        prepareRecord(status, answers);
        int64_t time = 0;
        keeper->getTime(&time, &status);
        PROPAGATE(checkStatus(status, answers));
    }
    {
        qvtesthost::HostStatus status;
        prepareRecord(status, answers);
        keeper->snapTime(int64_t(answers.maxAdj) * 1000003, &status);
        PROPAGATE(checkStatus(status, answers));
    }
    {
        qvtesthost::HostStatus status;
        prepareRecord(status, answers);
        keeper->setCorrectionPerSecond(answers.maxAdj / 2, &status);
        PROPAGATE(checkStatus(status, answers));
        int32_t correction = 0;
        keeper->getCorrectionPerSecond(&correction, &status);
    }
    const int32_t max = keeper->getMaxCorrectionPerSecond();
    REQUIRE(keeper->getMinCorrectionPerSecond() == (max == INT32_MIN ? INT32_MAX : -max));
    keeper->finalize();
    REQUIRE(qvkh_lowestFreeDescriptor() == lowest);
    char childrenAfter[sizeof children];
    REQUIRE(qvkh_childProcesses(childrenAfter, sizeof childrenAfter) == childrenLength &&
            strcmp(childrenAfter, children) == 0);
    return {};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string root;
    keeper = &qvfuzz::loadKeeperInSandbox(QV_PLUGIN_PATH, &root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::failOn(runKeeper(data, size), data, size);
    return 0;
}
