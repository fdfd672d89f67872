#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qverr/scoped_status.h"
#include "qvsysq/stdpath_util.h"
#include "raise_sites.h"
#include "test_support.h"

namespace {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qvsysq-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name, const std::string& content) const {
        const std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string bytesOf(const qvhtl::ByteVector& bytes) {
    return bytes.data != nullptr ? std::string(reinterpret_cast<const char*>(bytes.data), bytes.size) : "";
}

const char readerSource[] = "common/qvsysq/stdpath_util.cpp";

// The reader's raise sites: the failed open, the failed sizing and the short read.
const std::vector<std::string> openSite{"qvapalerr_resourceNotFound"};
const std::vector<std::string> sizeSite{"qvapalerr_osFault", "0, 0"};
const std::vector<std::string> readSite{"qvapalerr_osFault", "got"};

// The standard members, as a pattern, of a report raised at the site that `marks` name.
std::string fileMembers(const std::vector<std::string>& marks) {
    const int line = qvtest::markedSiteLine(readerSource, marks);
    EXPECT_NE(line, 0) << "no single site in " << readerSource << " holds " << marks.front();
    return std::string(R"("file":"common/qvsysq/stdpath_util\.cpp","line":)") + std::to_string(line) +
           R"(,"component":"unittest")";
}

} // namespace

TEST(ReadWholeFile, ContentIsFollowedByOneNul) {
    TempDir dir;
    const std::string content("abc\0def\n", 8);
    for (const std::string& text : {content, std::string()}) {
        qvhtl::ByteVector bytes;
        qverr::LocalStatus status;
        qvsysq::readWholeFile(dir.file("f", text).c_str(), bytes, &status);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(bytes.size, text.size() + 1);
        EXPECT_EQ(bytesOf(bytes), text + std::string(1, '\0'));
    }
}

TEST(ReadWholeFile, LongerVectorIsCutToFileSizePlusOne) {
    TempDir dir;
    qvhtl::ByteVector bytes;
    qverr::LocalStatus status;
    qvhtl::RepeatedByte fill{'z'};
    bytes.resize(100, fill, &status);
    qvsysq::readWholeFile(dir.file("f", "xyz").c_str(), bytes, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(bytesOf(bytes), std::string("xyz\0", 4));
}

TEST(ReadWholeFile, OpenFailureRaisesResourceNotFoundWithErrnoAndFilename) {
    qvhtl::ByteVector bytes;
    qverr::LocalStatus status;
    qvsysq::readWholeFile("/nonexistent/qv\"dir", bytes, &status);
    EXPECT_EQ(status.code, qvapalerr_resourceNotFound);
    EXPECT_EQ(bytes.size, 0u);
    const std::regex expected(
        std::string(R"(\{"error_constant":"qvapalerr_resourceNotFound",)") + fileMembers(openSite) +
        R"(,"internal_error":\{"api":"errno","code":2,"string":"No such file or directory"\})"
        R"(,"qvsysq_debug":\{"desc":"error opening file","filename":"/nonexistent/qv\\"dir"\}\})");
    EXPECT_TRUE(std::regex_match(documentOf(status), expected)) << documentOf(status);
}

TEST(ReadWholeFile, FileWithoutSizeFailsAsShortReadAndLeavesVectorAlone) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "data", 4), 4);
    close(fds[1]);
    const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    qvhtl::ByteVector bytes;
    qverr::LocalStatus status;
    qvsysq::readWholeFile(path.c_str(), bytes, &status);
    close(fds[0]);
    EXPECT_EQ(status.code, qvapalerr_osFault);
    EXPECT_EQ(bytes.size, 0u);
    EXPECT_EQ(bytes.data, nullptr);
    const std::regex expected(std::string(R"(\{"error_constant":"qvapalerr_osFault",)") +
                              fileMembers(sizeSite) +
                              R"(,"internal_error":\{"api":"errno","code":29,"string":"Illegal seek"\})"
                              R"(,"qvsysq_debug":\{"desc":"didn't read full content of file","fileSize":0,)"
                              R"("fread_return":0,"filename":"/proc/self/fd/\d+"\}\})");
    EXPECT_TRUE(std::regex_match(documentOf(status), expected)) << documentOf(status);
}

TEST(ReadWholeFile, FifoWithoutWriterFailsAsShortReadWithoutWaiting) {
    TempDir dir;
    const std::string path = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Should the open wait for a writer, the watchdog becomes one after a while, so a regression
    // shows as a failure rather than a hung test.
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done) {
            rescued = true;
            const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
            }
        }
    });
    qvhtl::ByteVector bytes;
    qverr::LocalStatus status;
    qvsysq::readWholeFile(path.c_str(), bytes, &status);
    done = true;
    watchdog.join();
    EXPECT_FALSE(rescued) << "the open waited for a writer";
    EXPECT_EQ(status.code, qvapalerr_osFault);
    EXPECT_EQ(bytes.data, nullptr);
    EXPECT_NE(documentOf(status).find(R"("code":29,"string":"Illegal seek")"), std::string::npos)
        << documentOf(status);
}

TEST(ReadWholeFile, DirectoryFailsAsShortReadOnEveryFileSystem) {
    TempDir dir;
    for (const std::string& path : {dir.path(), std::string("/proc/self"), std::string("/")}) {
        qvhtl::ByteVector bytes;
        qverr::LocalStatus status;
        qvsysq::readWholeFile(path.c_str(), bytes, &status);
        EXPECT_EQ(status.code, qvapalerr_osFault) << path;
        EXPECT_EQ(bytes.size, 0u) << path;
        const std::regex expected(
            std::string(R"(\{"error_constant":"qvapalerr_osFault",)") + fileMembers(sizeSite) +
            R"(,"internal_error":\{"api":"errno","code":21,"string":"Is a directory"\})"
            R"(,"qvsysq_debug":\{"desc":"didn't read full content of file","fileSize":0,)"
            R"("fread_return":0,"filename":"[^"]*"\}\})");
        EXPECT_TRUE(std::regex_match(documentOf(status), expected)) << documentOf(status);
    }
}

TEST(ReadWholeFile, ShortReadReportsSizeAndBytesRead) {
    // sysfs attributes claim a size of one page and hold a few bytes.
    const char* path = "/sys/kernel/uevent_seqnum";
    std::ifstream probe(path);
    if (!probe) {
        GTEST_SKIP() << path << " is not available";
    }
    std::string content((std::istreambuf_iterator<char>(probe)), std::istreambuf_iterator<char>());
    qvhtl::ByteVector bytes;
    qverr::LocalStatus status;
    qvsysq::readWholeFile(path, bytes, &status);
    EXPECT_EQ(status.code, qvapalerr_osFault);
    ASSERT_GT(bytes.size, content.size());
    EXPECT_EQ(bytes.size, 4097u);
    EXPECT_EQ(bytes.data[bytes.size - 1], 0);
    const std::regex expected(
        std::string(R"(\{"error_constant":"qvapalerr_osFault",)") + fileMembers(readSite) +
        R"(,"internal_error":\{"api":"errno","code":0,"string":"Success"\})"
        R"(,"qvsysq_debug":\{"desc":"didn't read full content of file","fileSize":4096,)"
        R"("fread_return":)" +
        std::to_string(content.size()) + R"(,"filename":"/sys/kernel/uevent_seqnum"\}\})");
    EXPECT_TRUE(std::regex_match(documentOf(status), expected)) << documentOf(status);
}

TEST(ReadWholeFile, ErrorRecordReadsNothing) {
    TempDir dir;
    qvhtl::ByteVector bytes;
    qverr::LocalStatus status;
    qverr_raise(&status, -3);
    qverr_setJson(&status, "{\"first\":1}");
    qvsysq::readWholeFile(dir.file("f", "abc").c_str(), bytes, &status);
    EXPECT_EQ(bytes.size, 0u);
    EXPECT_EQ(status.code, -3);
    EXPECT_EQ(documentOf(status), "{\"first\":1}");
}

TEST(OpenSizedFile, GivesTheSizeAndTheStartOrTheStepThatFailed) {
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        qvsysq::FileFailure failure;
        int error;           // errno after a failure
        std::string content; // what the stream reads from its start
    };
    const Case cases[] = {
        {dir.file("f", "abc\ndef"), qvsysq::FileFailure::none, 0, "abc\ndef"},
        {dir.file("empty", ""), qvsysq::FileFailure::none, 0, ""},
        {dir.path() + "/missing", qvsysq::FileFailure::open, ENOENT, ""},
        {dir.path(), qvsysq::FileFailure::size, EISDIR, ""},
        {fifo, qvsysq::FileFailure::size, ESPIPE, ""},
    };
    for (const Case& c : cases) {
        errno = 0;
        const qvsysq::SizedFile opened = qvsysq::openSizedFile(c.path.c_str(), "r");
        const int error = errno;
        EXPECT_EQ(opened.failure, c.failure) << c.path;
        if (c.failure != qvsysq::FileFailure::none) {
            EXPECT_EQ(opened.stream, nullptr) << c.path;
            EXPECT_EQ(error, c.error) << c.path;
            continue;
        }
        ASSERT_NE(opened.stream, nullptr) << c.path;
        EXPECT_EQ(opened.size, c.content.size()) << c.path;
        std::string content(opened.size + 1, '\0');
        EXPECT_EQ(fread(&content[0], 1, content.size(), opened.stream), c.content.size()) << c.path;
        content.resize(c.content.size());
        EXPECT_EQ(content, c.content) << c.path;
        fclose(opened.stream);
    }
}
