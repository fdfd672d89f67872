// The fixed-size status record: word-sized layout, precedence, truncation of component and path,
// and records too small to carry details.
#include "qvapal/fixed_status.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <string>

#include "qverr/platform.h"

namespace {

#if defined(QV_ARCH_ARM32)
static_assert(sizeof(uintptr_t) == 4, "ARM words are 32 bits");
static_assert(offsetof(qvapal_FixedStatus, structSize) == 0, "layout");
static_assert(offsetof(qvapal_FixedStatus, code) == 4, "layout");
static_assert(offsetof(qvapal_FixedStatus, component) == 8, "layout");
static_assert(offsetof(qvapal_FixedStatus, file) == 18, "layout");
static_assert(offsetof(qvapal_FixedStatus, line) == 120, "layout");
static_assert(offsetof(qvapal_FixedStatus, cleared) == 124, "layout");
static_assert(offsetof(qvapal_FixedStatus, reserved) == 128, "layout");
static_assert(sizeof(qvapal_FixedStatus) == 164, "layout");
#elif defined(QV_ARCH_X86_64)
static_assert(sizeof(uintptr_t) == 8, "x86-64 words are 64 bits");
static_assert(offsetof(qvapal_FixedStatus, structSize) == 0, "layout");
static_assert(offsetof(qvapal_FixedStatus, code) == 8, "layout");
static_assert(offsetof(qvapal_FixedStatus, component) == 16, "layout");
static_assert(offsetof(qvapal_FixedStatus, file) == 26, "layout");
static_assert(offsetof(qvapal_FixedStatus, line) == 128, "layout");
static_assert(offsetof(qvapal_FixedStatus, cleared) == 136, "layout");
static_assert(offsetof(qvapal_FixedStatus, reserved) == 144, "layout");
static_assert(sizeof(qvapal_FixedStatus) == 216, "layout");
#endif
static_assert(sizeof(((qvapal_FixedStatus*)nullptr)->reserved) == 9 * sizeof(uintptr_t), "nine words");

// A full-size record whose every byte after structSize and code is garbage, so that each write
// and each byte left alone shows.
qvapal_FixedStatus garbageRecord(uintptr_t structSize = sizeof(qvapal_FixedStatus)) {
    qvapal_FixedStatus record;
    memset(&record, 0x5A, sizeof record);
    record.structSize = structSize;
    record.code = 0;
    return record;
}

void expectFieldHolds(const char* field, size_t size, const std::string& text) {
    ASSERT_LT(text.size(), size);
    EXPECT_EQ(std::string(field), text);
    for (size_t i = text.size(); i < size; ++i) {
        EXPECT_EQ(field[i], '\0') << "byte " << i;
    }
}

void expectReservedUntouched(const qvapal_FixedStatus& record) {
    for (uintptr_t word : record.reserved) {
        EXPECT_EQ(word, uintptr_t(0x5A5A5A5A5A5A5A5Aull));
    }
}

TEST(FixedStatus, RaiseFollowsPrecedence) {
    const struct {
        intptr_t before;
        intptr_t raised;
        bool taken;
        intptr_t after;
    } cases[] = {{0, 0, false, 0},   {0, -1, true, -1}, {0, 3, true, 3},  {-3, -5, false, -3},
                 {-3, 4, false, -3}, {5, 7, false, 5},  {5, 0, false, 5}, {5, -52000, true, -52000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " raised with " + std::to_string(c.raised));
        qvapal_FixedStatus record = garbageRecord();
        record.code = c.before;
        EXPECT_EQ(qvapal_raise(&record, c.raised, "comp", "file.cpp", 9), c.taken);
        EXPECT_EQ(record.code, c.after);
        if (!c.taken) {
            EXPECT_EQ(record.line, uintptr_t(0x5A5A5A5A5A5A5A5Aull));
        }
    }
}

TEST(FixedStatus, RaiseStoresComponentFileLineAndClearsWord) {
    qvapal_FixedStatus record = garbageRecord();
    EXPECT_TRUE(qvapal_raise(&record, -52000, "sysclock", "common/a.cpp", 77));
    EXPECT_EQ(record.code, -52000);
    expectFieldHolds(record.component, sizeof record.component, "sysclock");
    expectFieldHolds(record.file, sizeof record.file, "common/a.cpp");
    EXPECT_EQ(record.line, 77u);
    EXPECT_EQ(record.cleared, 0u);
    expectReservedUntouched(record);
}

TEST(FixedStatus, ComponentKeepsItsFirstNineCharacters) {
    const struct {
        const char* component;
        const char* kept;
    } cases[] = {{"abcdefghijklm", "abcdefghi"},
                 {"abcdefghi", "abcdefghi"},
                 {"abcdefghij", "abcdefghi"},
                 {"", ""},
                 {"ab", "ab"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component);
        qvapal_FixedStatus record = garbageRecord();
        ASSERT_TRUE(qvapal_raise(&record, -1, c.component, "f", 1));
        expectFieldHolds(record.component, sizeof record.component, c.kept);
    }
}

TEST(FixedStatus, LongPathKeepsBothEnds) {
    std::string path150;
    for (int i = 0; i < 150; ++i) {
        path150 += char('A' + i % 26);
    }
    const std::string path100(100, 'p');
    const std::string path101 = std::string(50, 'a') + "/" + std::string(50, 'z');
    const struct {
        std::string path;
        std::string kept;
    } cases[] = {
        {path150, path150.substr(0, 49) + ".." + path150.substr(101)},
        {path100, path100},
        {path101, path101.substr(0, 49) + ".." + path101.substr(52)},
        {"short.cpp", "short.cpp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.size());
        qvapal_FixedStatus record = garbageRecord();
        ASSERT_TRUE(qvapal_raise(&record, -1, "c", c.path.c_str(), 1));
        expectFieldHolds(record.file, sizeof record.file, c.kept);
    }
}

TEST(FixedStatus, SmallRecordCarriesOnlyTheCode) {
    for (uintptr_t size : {uintptr_t(2 * sizeof(uintptr_t)), uintptr_t(sizeof(qvapal_FixedStatus) - 1)}) {
        SCOPED_TRACE(size);
        qvapal_FixedStatus record = garbageRecord(size);
        const qvapal_FixedStatus before = record;
        EXPECT_TRUE(qvapal_raise(&record, -52000, "component", "file.cpp", 5));
        EXPECT_EQ(record.code, -52000);
        EXPECT_EQ(record.structSize, size);
        EXPECT_EQ(memcmp(reinterpret_cast<const char*>(&record) + offsetof(qvapal_FixedStatus, component),
                         reinterpret_cast<const char*>(&before) + offsetof(qvapal_FixedStatus, component),
                         sizeof record - offsetof(qvapal_FixedStatus, component)),
                  0);
    }
}

} // namespace
