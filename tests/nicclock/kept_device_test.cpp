// "keepDeviceOpen": one descriptor from initialisation to finalisation, and a device that goes
// away (ENODEV, ENXIO) looked up again once, with the call repeated on the new descriptor.
#include <errno.h>
#include <fcntl.h>
#include <syslog.h>

#include <functional>

#include "keeper_fixture.h"

namespace nicclocktest {
namespace {

using Call = std::function<void(qvtesthost::PluginHost&, HostStatus&)>;

struct Operation {
    const char* name;
    Call run;
};

const Operation kOperations[] = {
    {"getTime",
     [](qvtesthost::PluginHost& keeper, HostStatus& status) {
         int64_t time = 0;
         keeper.getTime(&time, &status);
     }},
    {"snapTime", [](qvtesthost::PluginHost& keeper, HostStatus& status) { keeper.snapTime(500, &status); }},
    {"setCorrectionPerSecond",
     [](qvtesthost::PluginHost& keeper, HostStatus& status) { keeper.setCorrectionPerSecond(100, &status); }},
};

const std::string kKeptConfig = configFor("qvta0", "\"keepDeviceOpen\":true");

// The clock ids of every device call recorded so far.
std::vector<clockid_t> deviceClocks() {
    std::vector<clockid_t> clocks;
    for (clockid_t clock : fakeDevice.gettimeClocks) {
        if (clock != CLOCK_REALTIME) {
            clocks.push_back(clock);
        }
    }
    for (const auto& call : fakeDevice.settimes) {
        clocks.push_back(call.first);
    }
    for (const auto& call : fakeDevice.adjtimes) {
        clocks.push_back(call.first);
    }
    return clocks;
}

class KeptDeviceTest : public KeeperTest {
protected:
    void SetUp() override {
        KeeperTest::SetUp();
        useFakeDevice(3);
    }

    // Every operation once, each expected to succeed.
    void runEveryOperation() {
        for (const Operation& op : kOperations) {
            SCOPED_TRACE(op.name);
            HostStatus status;
            op.run(keeper(), status);
            EXPECT_EQ(status.code, 0) << status.document();
        }
    }
};

// One lookup and one open in all; every call goes to that descriptor, which stays open until
// finalisation closes it. Without the member, each call looks the device up and opens it again.
TEST_F(KeptDeviceTest, OneDescriptorServesEveryCallUntilFinalisation) {
    struct Case {
        const char* name;
        std::string config;
        size_t opens;
        int keptDescriptors;
    };
    const Case cases[] = {
        {"kept", kKeptConfig, 1, 1},
        {"default", configFor("qvta0"), 4, 0},
        {"false", configFor("qvta0", "\"keepDeviceOpen\":false"), 4, 0},
        {"a string", configFor("qvta0", "\"keepDeviceOpen\":\"true\""), 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadKeeper(Phc2sysProgram::Fake);
        useFakeDevice(3);
        const int descriptors = openDescriptorCount();
        const int sockets = qvtest_interpose.socketCalls;
        initializeOnFakeDevice(c.config);
        EXPECT_EQ(openDescriptorCount(), descriptors + c.keptDescriptors);
        const int device = fakeDevice.lastFd;
        runEveryOperation();
        EXPECT_TRUE(logs().empty());
        EXPECT_EQ(fakeDevice.opens.size(), c.opens);
        EXPECT_EQ(qvtest_interpose.socketCalls - sockets, static_cast<int>(c.opens));
        EXPECT_EQ(openDescriptorCount(), descriptors + c.keptDescriptors)
            << "a descriptor per call left open";
        if (c.keptDescriptors == 1) {
            for (clockid_t clock : deviceClocks()) {
                EXPECT_EQ(clock, clockIdOfDescriptor(device));
            }
        }
        keeper().finalize();
        EXPECT_EQ(openDescriptorCount(), descriptors) << "finalisation left the device open";
        EXPECT_TRUE(logs().empty());
    }
}

// A device unbound and bound again under a kept descriptor: the descriptor is closed, the
// interface queried again, the new device opened and kept, and the call repeated on it. The
// caller sees a success and one warning.
TEST_F(KeptDeviceTest, LostDeviceIsLookedUpAgainAndTheCallRepeated) {
    for (int lostErrno : {ENODEV, ENXIO}) {
        for (const Operation& op : kOperations) {
            SCOPED_TRACE(std::string(op.name) + " " + errnoText(lostErrno));
            loadKeeper(Phc2sysProgram::Fake);
            useFakeDevice(3);
            const int descriptors = openDescriptorCount();
            initializeOnFakeDevice(kKeptConfig);
            const int sockets = qvtest_interpose.socketCalls;
            fakeDevice.lostErrno = lostErrno;
            fakeDevice.lostOpens = fakeDevice.opens.size();
            fakeDevice.settimes.clear();
            fakeDevice.adjtimes.clear();

            HostStatus status;
            op.run(keeper(), status);
            EXPECT_EQ(status.code, 0) << status.document();
            EXPECT_EQ(status.jsonBuffer, nullptr);
            const std::vector<LogLine> lines = logs();
            ASSERT_EQ(lines.size(), 1u);
            expectErrnoLine(lines[0], LOG_WARNING, "PTP clock device lost, looking it up again. ", lostErrno);
            EXPECT_EQ(qvtest_interpose.socketCalls - sockets, 1);
            ASSERT_EQ(fakeDevice.opens.size(), 2u);
            EXPECT_EQ(fakeDevice.opens[1].first, "/dev/ptp3");
            EXPECT_EQ(openDescriptorCount(), descriptors + 1) << "lost descriptor not closed";
            const clockid_t renewed = clockIdOfDescriptor(fakeDevice.lastFd);
            EXPECT_EQ(deviceClocks().back(), renewed);
            if (std::string(op.name) == "snapTime") {
                EXPECT_EQ(keeper().isSeeded(), 1);
                ASSERT_FALSE(fakeDevice.settimes.empty());
                EXPECT_EQ(fakeDevice.settimes.back().first, renewed);
            }
            if (std::string(op.name) == "setCorrectionPerSecond") {
                ASSERT_EQ(fakeDevice.adjtimes.size(), 2u) << "the call is repeated once";
                EXPECT_EQ(fakeDevice.adjtimes[1].second.freq, fakeDevice.adjtimes[0].second.freq);
                int32_t correction = 0;
                keeper().getCorrectionPerSecond(&correction, &status);
                EXPECT_EQ(correction, 100);
            }

            // The new descriptor is kept: the next calls open nothing.
            runEveryOperation();
            EXPECT_EQ(fakeDevice.opens.size(), 2u);
            EXPECT_TRUE(logs().empty());
            keeper().finalize();
            EXPECT_EQ(openDescriptorCount(), descriptors);
        }
    }
}

// Other errors are the call's own: no second lookup, the failure reported as without the member,
// and the descriptor stays kept.
TEST_F(KeptDeviceTest, OtherErrorsAreNotRetried) {
    initializeOnFakeDevice(kKeptConfig);
    fakeDevice.lostErrno = EIO;
    fakeDevice.lostOpens = fakeDevice.opens.size();
    const int descriptors = openDescriptorCount();
    int64_t time = 0;
    HostStatus status;
    keeper().getTime(&time, &status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    expectKeeperErrorData(status, kOperationsSource, "qverr_codeKeeperFailed");
    const std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_ERR, "Unable to get time. clock_gettime() failed. ", EIO);
    EXPECT_EQ(fakeDevice.opens.size(), 1u);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// A device that does not come back: the lookup's own log line and the -1 of a failed open, no
// line for the call; the next call looks the device up again and keeps what it opens.
TEST_F(KeptDeviceTest, DeviceThatStaysAwayFailsTheCallAndIsSoughtAgainNextTime) {
    initializeOnFakeDevice(kKeptConfig);
    const int descriptors = openDescriptorCount();
    fakeDevice.lostErrno = ENODEV;
    fakeDevice.lostOpens = fakeDevice.opens.size();
    fakeDevice.openAnswer = OpenAnswer::Fail;
    HostStatus status;
    keeper().snapTime(500, &status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    expectKeeperErrorData(status, kDeviceSource, "qverr_codeKeeperFailed");
    std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 2u);
    expectErrnoLine(lines[0], LOG_WARNING, "PTP clock device lost, looking it up again. ", ENODEV);
    expectErrnoLine(lines[1], LOG_ERR, "Opening /dev/ptp3 failed. ", ENOENT);
    EXPECT_EQ(keeper().isSeeded(), 0);
    EXPECT_EQ(openDescriptorCount(), descriptors - 1) << "lost descriptor not closed";

    fakeDevice.openAnswer = OpenAnswer::DevNull;
    runEveryOperation();
    EXPECT_TRUE(logs().empty());
    EXPECT_EQ(fakeDevice.opens.size(), 3u);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Gone again right after its lookup: the repeat's failure is the call's, and the descriptor that
// failed is not kept.
TEST_F(KeptDeviceTest, RepeatThatFailsAgainIsReportedAndNotKept) {
    initializeOnFakeDevice(kKeptConfig);
    const int descriptors = openDescriptorCount();
    fakeDevice.lostErrno = ENXIO;
    fakeDevice.lostOpens = 1000;
    HostStatus status;
    keeper().setCorrectionPerSecond(100, &status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 2u);
    expectErrnoLine(lines[0], LOG_WARNING, "PTP clock device lost, looking it up again. ", ENXIO);
    expectErrnoLine(lines[1], LOG_ERR, "Unable to adjust rate. clock_adjtime() failed. ", ENXIO);
    EXPECT_EQ(fakeDevice.adjtimes.size(), 2u) << "retried more than once";
    EXPECT_EQ(openDescriptorCount(), descriptors - 1);
    int32_t correction = -1;
    keeper().getCorrectionPerSecond(&correction, &status);
    EXPECT_EQ(correction, 0);
}

// A re-initialisation closes the kept descriptor before it opens the device again, also when the
// new configuration does not keep it; a failed initialisation keeps nothing.
TEST_F(KeptDeviceTest, ReinitialisationAndFailedInitialisationKeepNoStaleDescriptor) {
    const int descriptors = openDescriptorCount();
    initializeOnFakeDevice(kKeptConfig);
    initializeOnFakeDevice(kKeptConfig);
    EXPECT_EQ(openDescriptorCount(), descriptors + 1);
    initializeOnFakeDevice(configFor("qvta0"));
    EXPECT_EQ(openDescriptorCount(), descriptors);

    fakeDevice.capsErrno = EOPNOTSUPP;
    HostStatus status;
    keeper().initializeWithPluginConfig(kKeptConfig.c_str(), &status);
    EXPECT_EQ(status.code, qverr_codeKeeperFailed);
    EXPECT_EQ(openDescriptorCount(), descriptors) << "device of a failed initialisation kept";
    logs();
}

// A failed close of the kept descriptor is a warning naming who closed it.
TEST_F(KeptDeviceTest, FailedCloseOfTheKeptDescriptorNamesFinalisationOrInitialisation) {
    fakeDevice.openAnswer = OpenAnswer::ClosedNumber;
    initializeOnFakeDevice(kKeptConfig);
    HostStatus status;
    keeper().initializeWithPluginConfig(kKeptConfig.c_str(), &status);
    EXPECT_EQ(status.code, 0);
    std::vector<LogLine> lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_WARNING, "close() returned non-zero value in qvkrmtk_initialize_common. ",
                    EBADF);
    keeper().finalize();
    lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    expectErrnoLine(lines[0], LOG_WARNING, "close() returned non-zero value in qvkrmtk_finalize. ", EBADF);
}

// With an error already in the status the kept descriptor is left alone: the call fails as it
// does without the member, by the open of the path formed from -1.
TEST_F(KeptDeviceTest, StatusHoldingAnErrorDoesNotUseTheKeptDescriptor) {
    initializeOnFakeDevice(kKeptConfig);
    const int descriptors = openDescriptorCount();
    fakeDevice.openAnswer = OpenAnswer::Fail;
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        fakeDevice.opens.clear();
        fakeDevice.gettimeClocks.clear();
        fakeDevice.settimes.clear();
        fakeDevice.adjtimes.clear();
        HostStatus status;
        status.code = -7;
        op.run(keeper(), status);
        EXPECT_EQ(status.code, -7);
        EXPECT_TRUE(deviceClocks().empty());
        ASSERT_EQ(fakeDevice.opens.size(), 1u);
        EXPECT_EQ(fakeDevice.opens[0].first, "/dev/ptp-1");
        logs();
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

} // namespace
} // namespace nicclocktest
