// Exceptions: the document as the message, handing it on when copied, and the scoped record that
// throws at the end of a query unless another exception is already on its way.
#include "qverr/exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "foreign_heap.h"
#include "qverr/error_data.h"
#include "status_text.h"

namespace {

static_assert(sizeof(qverr::ThrowingStatus) == sizeof(qverr_StatusRecord),
              "passed where a record is expected");
static_assert(std::is_base_of<std::exception, qverr::Exception>::value, "a standard exception");
static_assert(!std::is_copy_assignable<qverr::ExceptionBase>::value, "assigning would share the buffer");

using qverr_test::ForeignHeap;
using qverr_test::ReleaseLog;
using qvtest::documentOf;

const char resourceDocument[] =
    "{\"error_constant\":\"qvapalerr_resourceNotFound\",\"file\":\"common/w.cpp\","
    "\"line\":31,\"component\":\"unittest\"}";

// The buffer the last worker wrote its document into.
const char* workerBuffer = nullptr;

void workerWithErrorData(qverr_StatusRecord* status) {
    if (qverr_raise(status, qvapalerr_resourceNotFound)) {
        const qverr_Grower grower{qverr_growErrorData, status};
        char* at = qverr_beginErrorData(status, 2);
        at = qverr_appendString(at, "error_constant", "qvapalerr_resourceNotFound", &grower);
        qverr_appendStandardMembers(at, "common/w.cpp", 31, &grower);
    }
    workerBuffer = status->jsonBuffer;
}

void workerWithCodeOnly(qverr_StatusRecord* status) {
    qverr_raise(status, qvapalerr_osFault);
}

// A query in the way the shared core writes them: the worker's errors leave as an exception.
template <typename Worker> void query(Worker worker) {
    qverr::ThrowingStatus status;
    worker(&status);
}

class Exceptions : public ::testing::Test {
protected:
    void SetUp() override { ForeignHeap::reset(); }
    void TearDown() override {
        EXPECT_EQ(ForeignHeap::liveBuffers(), 0u);
        EXPECT_TRUE(ForeignHeap::misuse().empty());
    }
};

TEST_F(Exceptions, QueryErrorArrivesWithItsDocumentMovedNotCopied) {
    try {
        query(workerWithErrorData);
        FAIL() << "nothing thrown";
    } catch (const qverr::Exception& e) {
        EXPECT_STREQ(e.what(), resourceDocument);
        EXPECT_EQ(e.status().code, qvapalerr_resourceNotFound);
        // Default heap throughout: the worker's buffer travelled into the thrown object.
        EXPECT_EQ(e.what(), workerBuffer);
    }
}

TEST_F(Exceptions, ErrorWithoutDataGivesEmptyMessage) {
    try {
        query(workerWithCodeOnly);
        FAIL() << "nothing thrown";
    } catch (const qverr::Exception& e) {
        EXPECT_STREQ(e.what(), "");
        EXPECT_EQ(e.status().code, qvapalerr_osFault);
        EXPECT_EQ(e.status().jsonBuffer, nullptr);
    }
}

TEST_F(Exceptions, StandardAndBaseHandlersSeeTheSameText) {
    std::string asStandard;
    std::string asBase;
    try {
        query(workerWithErrorData);
    } catch (const std::exception& e) {
        asStandard = e.what();
        const auto* base = dynamic_cast<const qverr::ExceptionBase*>(&e);
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(base->what(), e.what());
    }
    try {
        query(workerWithErrorData);
    } catch (const qverr::ExceptionBase& e) {
        asBase = e.what();
    }
    EXPECT_EQ(asStandard, resourceDocument);
    EXPECT_EQ(asBase, resourceDocument);
}

TEST_F(Exceptions, CopyTakesTheDocumentFromTheOriginal) {
    qverr_StatusRecord source;
    qverr_initStatus(&source);
    workerWithErrorData(&source);
    const qverr::Exception original(&source);
    EXPECT_EQ(source.code, qvapalerr_resourceNotFound);
    EXPECT_EQ(source.jsonBuffer, nullptr);
    EXPECT_STREQ(original.what(), resourceDocument);

    const qverr::Exception copy(original);
    EXPECT_STREQ(copy.what(), resourceDocument);
    EXPECT_STREQ(original.what(), "");
    EXPECT_EQ(original.status().code, qvapalerr_resourceNotFound);
    EXPECT_EQ(copy.status().code, qvapalerr_resourceNotFound);
    qverr_release(&source);
}

TEST_F(Exceptions, CopyOfTheBasePartTakesTheDocumentToo) {
    // A handler that copies the base part (a slice) must end with one owner of the buffer.
    qverr_StatusRecord source;
    qverr_initStatus(&source);
    workerWithErrorData(&source);
    const qverr::Exception original(&source);
    const qverr::ExceptionBase& base = original;
    {
        const qverr::ExceptionBase slice(base);
        EXPECT_STREQ(slice.what(), resourceDocument);
        EXPECT_EQ(slice.status().code, qvapalerr_resourceNotFound);
        EXPECT_STREQ(original.what(), "");
        EXPECT_EQ(original.status().jsonBuffer, nullptr);
    }
    EXPECT_EQ(original.status().code, qvapalerr_resourceNotFound);
    qverr_release(&source);
}

TEST_F(Exceptions, ForeignRecordsDocumentIsCopiedAndStaysWithIt) {
    qverr_StatusRecord daemon;
    ForeignHeap::init(&daemon);
    workerWithErrorData(&daemon);
    char* const daemonBuffer = daemon.jsonBuffer;
    {
        const qverr::Exception e(&daemon);
        EXPECT_STREQ(e.what(), resourceDocument);
        EXPECT_FALSE(ForeignHeap::owns(e.what()));
        EXPECT_EQ(daemon.jsonBuffer, daemonBuffer);
        EXPECT_EQ(documentOf(daemon), resourceDocument);
    }
    qverr_release(&daemon);
}

TEST_F(Exceptions, ForeignRecordWithoutDocumentGivesBraces) {
    // Between heaps the text is copied, and a source without one copies as "{}".
    qverr_StatusRecord daemon;
    ForeignHeap::init(&daemon);
    daemon.code = -1;
    const qverr::Exception e(&daemon);
    EXPECT_EQ(e.status().code, -1);
    EXPECT_STREQ(e.what(), "{}");
}

TEST_F(Exceptions, WarningDoesNotThrowAndIsReleasedAtZero) {
    ReleaseLog::entries.clear();
    auto warn = [](qverr_StatusRecord* status) {
        status->reallocJson = ReleaseLog::realloc;
        ASSERT_TRUE(qverr_raise(status, 5));
        ASSERT_NE(qverr_setJson(status, "{\"w\":1}"), nullptr);
    };
    EXPECT_NO_THROW(query(warn));
    ASSERT_EQ(ReleaseLog::entries.size(), 1u);
    EXPECT_EQ(ReleaseLog::entries[0].code, 0);
    EXPECT_TRUE(ReleaseLog::entries[0].hadBuffer);
}

TEST_F(Exceptions, SuccessDoesNotThrow) {
    EXPECT_NO_THROW(query([](qverr_StatusRecord*) {}));
}

TEST_F(Exceptions, ErrorMetDuringUnwindingIsDroppedAndEarlierExceptionArrives) {
    const std::runtime_error earlier("earlier failure");
    try {
        qverr::ThrowingStatus status;
        workerWithErrorData(&status);
        throw earlier;
    } catch (const qverr::ExceptionBase&) {
        FAIL() << "the scoped record's error replaced the earlier exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "earlier failure");
    }
}

TEST_F(Exceptions, ThrowingScopeReleasesItsRecordAfterThrowing) {
    ReleaseLog::entries.clear();
    const qverr_StatusRecord* scoped = nullptr;
    auto fail = [&](qverr_StatusRecord* status) {
        // Another heap for the scoped record, so the document is copied and the record keeps one.
        status->reallocJson = ReleaseLog::realloc;
        workerWithErrorData(status);
        scoped = status;
    };
    try {
        query(fail);
        FAIL() << "nothing thrown";
    } catch (const qverr::Exception& e) {
        EXPECT_STREQ(e.what(), resourceDocument);
        // By the time the handler runs the scoped record has been released.
        ASSERT_EQ(ReleaseLog::entries.size(), 1u);
        EXPECT_EQ(ReleaseLog::entries[0].record, scoped);
        EXPECT_EQ(ReleaseLog::entries[0].code, 0);
        EXPECT_TRUE(ReleaseLog::entries[0].hadBuffer);
    }
}

TEST_F(Exceptions, ErrorDuringUnwindingIsReleasedUnreported) {
    ReleaseLog::entries.clear();
    try {
        qverr::ThrowingStatus status;
        status.reallocJson = ReleaseLog::realloc;
        workerWithErrorData(&status);
        throw std::runtime_error("earlier failure");
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(ReleaseLog::entries.size(), 1u);
    EXPECT_EQ(ReleaseLog::entries[0].code, 0);
    EXPECT_TRUE(ReleaseLog::entries[0].hadBuffer);
}

} // namespace
