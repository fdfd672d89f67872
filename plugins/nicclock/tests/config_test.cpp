// The plug-in configuration read into its record, without the keeper: what each member gives, and
// which texts are refused with what.
#include <gtest/gtest.h>

#include <string>

#include "config.h"

namespace nicclock {
namespace {

// What a case expects of the record after a successful read.
struct Expected {
    std::string interfaceName;
    std::string devicePath;
    bool phc2sysEnable;
    bool seedWithOsTime;
    bool keepDeviceOpen;
    bool stepWithSetOffset;
};

void expectRecord(const Config& config, const Expected& expected) {
    EXPECT_EQ(config.interfaceName, expected.interfaceName);
    EXPECT_EQ(config.devicePath, expected.devicePath);
    EXPECT_EQ(config.phc2sysEnable, expected.phc2sysEnable);
    EXPECT_EQ(config.seedWithOsTime, expected.seedWithOsTime);
    EXPECT_EQ(config.keepDeviceOpen, expected.keepDeviceOpen);
    EXPECT_EQ(config.stepWithSetOffset, expected.stepWithSetOffset);
}

TEST(NicclockConfig, EachMemberFillsItsFieldAndOnlyATrueBooleanSetsAFlag) {
    struct Case {
        std::string text;
        Expected expected;
    };
    const Case cases[] = {
        {R"({"interface":"eth0"})", {"eth0", "", false, false, false, false}},
        {R"({"interface":"eth0","phc2sysEnable":true})", {"eth0", "", true, false, false, false}},
        {R"({"interface":"eth0","seedWithOsTime":true})", {"eth0", "", false, true, false, false}},
        {R"({"interface":"eth0","keepDeviceOpen":true})", {"eth0", "", false, false, true, false}},
        {R"({"interface":"eth0","stepWithSetOffset":true})", {"eth0", "", false, false, false, true}},
        {R"({"device":"/dev/ptp1","phc2sysEnable":true,"seedWithOsTime":true,"keepDeviceOpen":true,)"
         R"("stepWithSetOffset":true})",
         {"", "/dev/ptp1", true, true, true, true}},
        // Of another type, false, nested or a second time: the flag stays off.
        {R"({"interface":"eth0","phc2sysEnable":"true","seedWithOsTime":1,"keepDeviceOpen":null,)"
         R"("stepWithSetOffset":false})",
         {"eth0", "", false, false, false, false}},
        {R"({"interface":"eth0","x":{"phc2sysEnable":true}})", {"eth0", "", false, false, false, false}},
        {R"({"interface":"eth0","seedWithOsTime":false,"seedWithOsTime":true})",
         {"eth0", "", false, false, false, false}},
        // Names as they stand between the quotes, escapes undecoded; the first of two.
        {R"({"interface":"qv\u0041"})", {R"(qv\u0041)", "", false, false, false, false}},
        {R"({"interface":"first","interface":"second"})", {"first", "", false, false, false, false}},
        // The empty interface name is a name: its lookup fails later.
        {R"({"interface":""})", {"", "", false, false, false, false}},
        // A device member of another type counts as absent.
        {R"({"interface":"eth0","device":5})", {"eth0", "", false, false, false, false}},
        // The longest names that fit.
        {"{\"interface\":\"" + std::string(19, 'n') + "\"}",
         {std::string(19, 'n'), "", false, false, false, false}},
        {"{\"device\":\"/dev/" + std::string(122, 'p') + "\"}",
         {"", "/dev/" + std::string(122, 'p'), false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config config;
        const ConfigResult result = parseConfig(c.text.c_str(), &config);
        EXPECT_EQ(result.error, ConfigError::none);
        expectRecord(config, c.expected);
        EXPECT_EQ(config.namesDevice(), !c.expected.devicePath.empty());
        EXPECT_EQ(config.clockSource(),
                  c.expected.devicePath.empty() ? c.expected.interfaceName : c.expected.devicePath);
    }
}

TEST(NicclockConfig, RefusedTextsNameTheirError) {
    struct Case {
        const char* name;
        std::string text;
        ConfigError error;
        size_t refusedLength; // checked for the names that do not fit
    };
    const Case cases[] = {
        {"empty object", "{}", ConfigError::noClockName, 0},
        {"interface a number", R"({"interface":5})", ConfigError::noClockName, 0},
        {"interface null", R"({"interface":null})", ConfigError::noClockName, 0},
        {"interface nested", R"({"x":{"interface":"eth0"}})", ConfigError::noClockName, 0},
        {"an array", R"(["interface","eth0"])", ConfigError::noClockName, 0},
        {"no JSON", "interface", ConfigError::noClockName, 0},
        {"empty text", "", ConfigError::noClockName, 0},
        {"interface of 20", "{\"interface\":\"" + std::string(20, 'n') + "\"}", ConfigError::interfaceTooLong,
         20},
        {"interface of 300", "{\"interface\":\"" + std::string(300, 'n') + "\"}",
         ConfigError::interfaceTooLong, 300},
        {"both", R"({"interface":"eth0","device":"/dev/ptp0"})", ConfigError::bothClockNames, 0},
        // An empty string still names the clock: both members are there.
        {"both, interface empty", R"({"interface":"","device":"/dev/ptp0"})", ConfigError::bothClockNames, 0},
        {"device of 128", "{\"device\":\"/dev/" + std::string(123, 'p') + "\"}",
         ConfigError::devicePathTooLong, 128},
        {"device empty", R"({"device":""})", ConfigError::notADevicePath, 0},
        {"/dev/ itself", R"({"device":"/dev/"})", ConfigError::notADevicePath, 0},
        {"outside /dev/", R"({"device":"/etc/passwd"})", ConfigError::notADevicePath, 0},
        {"prefix without its slash", R"({"device":"/devptp0"})", ConfigError::notADevicePath, 0},
        {"dot dot", R"({"device":"/dev/../etc/passwd"})", ConfigError::notADevicePath, 0},
        {"trailing dot dot", R"({"device":"/dev/ptp0/.."})", ConfigError::notADevicePath, 0},
        {"dot", R"({"device":"/dev/./ptp0"})", ConfigError::notADevicePath, 0},
        {"escape", R"({"device":"/dev/ptp\u0031"})", ConfigError::notADevicePath, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        const ConfigResult result = parseConfig(c.text.c_str(), &config);
        EXPECT_EQ(result.error, c.error);
        if (c.error == ConfigError::interfaceTooLong || c.error == ConfigError::devicePathTooLong) {
            EXPECT_EQ(result.refusedLength, c.refusedLength);
        }
    }
}

// The report of a refused path names the path as it was given.
TEST(NicclockConfig, ARefusedPathIsLeftInTheRecordForItsReport) {
    Config config;
    EXPECT_EQ(parseConfig(R"({"device":"/dev/../x"})", &config).error, ConfigError::notADevicePath);
    EXPECT_STREQ(config.devicePath, "/dev/../x");
}

TEST(NicclockConfig, ANullTextHasNoClockName) {
    Config config;
    EXPECT_EQ(parseConfig(nullptr, &config).error, ConfigError::noClockName);
}

// Components that merely hold dots are names, not steps out of /dev/.
TEST(NicclockConfig, DotsInsideANameAreNoComponent) {
    for (const char* path : {"/dev/ptp0.", "/dev/..ptp", "/dev/a/...", "/dev/ptp0/"}) {
        SCOPED_TRACE(path);
        Config config;
        const std::string text = std::string("{\"device\":\"") + path + "\"}";
        EXPECT_EQ(parseConfig(text.c_str(), &config).error, ConfigError::none);
        EXPECT_STREQ(config.devicePath, path);
    }
}

} // namespace
} // namespace nicclock
