#include <gtest/gtest.h>

#include <string>

#include "qverr/scoped_status.h"
#include "qvsysq/shared_dir.h"

TEST(TrimSharedDir, StripsEndsOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"/usr/local/quovant/share/\n", "/usr/local/quovant/share"},
        {"  /usr/local/quovant/share//\r\n", "/usr/local/quovant/share"},
        {"/\n", ""},
        {"", ""},
        {"/usr\n/etc", "/usr\n/etc"},
        {"///usr", "///usr"},
        {"\t\v\f /opt/q \t\v\f\r\n", "/opt/q"},
        {std::string("/opt/q\0\0/\0", 10), "/opt/q"},
        {std::string("/opt/a\0b", 8), std::string("/opt/a\0b", 8)},
        {"/opt/with inner space/", "/opt/with inner space"},
        {" \n\t", ""},
        {"relative/dir/", "relative/dir"},
    };
    for (const Case& c : cases) {
        std::string dir = c.in;
        trimSharedDir(dir);
        EXPECT_EQ(dir, c.out) << '"' << c.in << '"';
    }
}

TEST(ReadShareDirFile, ErrorRecordLeavesTheTextAlone) {
    qverr::LocalStatus status;
    qverr_raise(&status, -3);
    std::string dir = "unchanged";
    readShareDirFile(dir, &status);
    EXPECT_EQ(dir, "unchanged");
    EXPECT_EQ(status.code, -3);
}
