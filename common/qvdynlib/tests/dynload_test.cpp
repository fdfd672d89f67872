// Dynamic loading: nothing is opened for a record that holds an error, and failures carry the
// loader's error data with its members in order and its texts escaped.
#include "qvdynlib/dynload.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "jsonz/reader.h"
#include "qverr/scoped_status.h"
#include "raise_sites.h"
#include "status_text.h"
#include "test_text.h"

namespace {

const char answerLibrary[] = QV_ANSWER_LIBRARY;
const char loaderSource[] = "common/qvdynlib/dynload.cpp";

bool isLoaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// A JSON string literal of text, escaped by the tests' reference escaper.
std::string quoted(const std::string& text) {
    return "\"" + qvtest::jsonEscaped(text) + "\"";
}

using qvtest::documentOf;

// The lines of the loader's two raise sites: the failed load names the "path", the failed lookup
// the "qvdynlib_symbol".
int loadSiteLine() {
    return qvtest::markedSiteLine(loaderSource, {"\"path\""});
}

int lookupSiteLine() {
    return qvtest::markedSiteLine(loaderSource, {"\"qvdynlib_symbol\""});
}

std::string expectedDocument(int line, const std::string& detailName, const std::string& detail,
                             const std::string& dlerrorText) {
    return "{\"error_constant\":\"qvapalerr_invalidParameter\",\"file\":\"" + std::string(loaderSource) +
           "\",\"line\":" + std::to_string(line) +
           ",\"component\":\"unittest\",\"qvdynlib_debug\":{\"debug\":\"failed to qvdynlib_load library\"," +
           quoted(detailName) + ":" + quoted(detail) +
           "},\"internal_error\":{\"api\":\"dlerror\",\"string\":" + quoted(dlerrorText) + "}}";
}

// What the loader itself says about opening path.
std::string dlopenMessage(const char* path) {
    void* handle = dlopen(path, RTLD_NOW);
    EXPECT_EQ(handle, nullptr);
    const char* text = dlerror();
    return text ? text : "";
}

TEST(DynamicLoading, LoadsLibraryAndFindsItsSymbol) {
    qverr::LocalStatus status;
    void* handle = qvdynlib_load(answerLibrary, RTLD_NOW | RTLD_GLOBAL, &status);
    ASSERT_NE(handle, nullptr);
    auto answer = reinterpret_cast<int (*)()>(qvdynlib_findSymbol(handle, "qvdynlib_test_answer", &status));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.jsonBuffer, nullptr);
    EXPECT_EQ(qvdynlib_unload(handle), 0);
}

TEST(DynamicLoading, RecordHoldingErrorOpensNothing) {
    ASSERT_FALSE(isLoaded(answerLibrary));
    qverr::LocalStatus status;
    ASSERT_TRUE(qverr_raise(&status, -52006));
    ASSERT_NE(qverr_setJson(&status, "{\"first\":1}"), nullptr);

    EXPECT_EQ(qvdynlib_load(answerLibrary, RTLD_NOW, &status), nullptr);
    EXPECT_FALSE(isLoaded(answerLibrary));
    EXPECT_EQ(status.code, -52006);
    EXPECT_EQ(documentOf(status), "{\"first\":1}");
}

TEST(DynamicLoading, RecordHoldingErrorLooksUpNothing) {
    qverr::LocalStatus ok;
    void* handle = qvdynlib_load(answerLibrary, RTLD_NOW, &ok);
    ASSERT_NE(handle, nullptr);
    qverr::LocalStatus status;
    ASSERT_TRUE(qverr_raise(&status, -1));
    EXPECT_EQ(qvdynlib_findSymbol(handle, "qvdynlib_test_answer", &status), nullptr);
    EXPECT_EQ(status.code, -1);
    EXPECT_EQ(status.jsonBuffer, nullptr);
    qvdynlib_unload(handle);
}

TEST(DynamicLoading, MissingLibraryRaisesInvalidParameterWithLoaderData) {
    const char path[] = "/nonexistent/qvkit/libmissing.so.0";
    const std::string message = dlopenMessage(path);
    ASSERT_FALSE(message.empty());
    qverr::LocalStatus status;

    EXPECT_EQ(qvdynlib_load(path, RTLD_NOW | RTLD_GLOBAL, &status), nullptr);
    EXPECT_EQ(status.code, -52005);
    ASSERT_NE(loadSiteLine(), 0) << "no single load site in " << loaderSource;
    EXPECT_EQ(documentOf(status), expectedDocument(loadSiteLine(), "path", path, message));
}

TEST(DynamicLoading, MissingSymbolRaisesInvalidParameterWithLoaderData) {
    qverr::LocalStatus status;
    void* handle = qvdynlib_load(answerLibrary, RTLD_NOW, &status);
    ASSERT_NE(handle, nullptr);

    EXPECT_EQ(qvdynlib_findSymbol(handle, "qvdynlib_no_such_symbol", &status), nullptr);
    EXPECT_EQ(status.code, -52005);
    dlerror();
    EXPECT_EQ(dlsym(handle, "qvdynlib_no_such_symbol"), nullptr);
    const char* message = dlerror();
    ASSERT_NE(message, nullptr);
    ASSERT_NE(lookupSiteLine(), 0) << "no single lookup site in " << loaderSource;
    EXPECT_NE(lookupSiteLine(), loadSiteLine());
    EXPECT_EQ(documentOf(status),
              expectedDocument(lookupSiteLine(), "qvdynlib_symbol", "qvdynlib_no_such_symbol", message));
    qvdynlib_unload(handle);
}

TEST(DynamicLoading, NullSymbolWithoutLoaderTextGivesEmptyString) {
    qverr::LocalStatus status;
    void* handle = qvdynlib_load(answerLibrary, RTLD_NOW, &status);
    ASSERT_NE(handle, nullptr);
    // The message of an earlier failure, still pending, must not be reported for this lookup.
    ASSERT_EQ(dlopen("/nonexistent/stale.so", RTLD_NOW), nullptr);
    EXPECT_EQ(qvdynlib_findSymbol(handle, "qvdynlib_test_null", &status), nullptr);
    EXPECT_EQ(status.code, -52005);
    EXPECT_EQ(documentOf(status),
              expectedDocument(lookupSiteLine(), "qvdynlib_symbol", "qvdynlib_test_null", ""));
    qvdynlib_unload(handle);
}

TEST(DynamicLoading, PathWithQuoteAndBackslashIsEscaped) {
    const std::string path = "/nonexistent/qv\"dir\\lib.so";
    const std::string message = dlopenMessage(path.c_str());
    qverr::LocalStatus status;
    EXPECT_EQ(qvdynlib_load(path.c_str(), RTLD_NOW, &status), nullptr);
    EXPECT_EQ(documentOf(status), expectedDocument(loadSiteLine(), "path", path, message));
    EXPECT_NE(documentOf(status).find(R"("path":"/nonexistent/qv\"dir\\lib.so")"), std::string::npos);

    // Read back through the reader: the nested member decodes to the path itself.
    const char* debug = jsonz_findMember(status.jsonBuffer, "qvdynlib_debug");
    size_t length = 0;
    const char* raw = jsonz_getString(jsonz_findMember(debug, "path"), nullptr, &length, nullptr);
    ASSERT_NE(raw, nullptr);
    std::vector<char> decoded(length + 1);
    ASSERT_NE(jsonz_unescape(raw, length, decoded.data()), nullptr);
    EXPECT_EQ(std::string(decoded.data()), path);
}

TEST(DynamicLoading, SecondFailureKeepsFirstDocument) {
    qverr::LocalStatus status;
    EXPECT_EQ(qvdynlib_load("/nonexistent/first.so", RTLD_NOW, &status), nullptr);
    const std::string first = documentOf(status);
    EXPECT_EQ(qvdynlib_load("/nonexistent/second.so", RTLD_NOW, &status), nullptr);
    EXPECT_EQ(documentOf(status), first);
    EXPECT_NE(first.find("first.so"), std::string::npos);
}

// The loader keeps a failure's state per thread until dlerror() collects it; a state it could not
// allocate is a mark on which a dlopen around this one crashes (the host's, while a keeper loads).
// So every failure is collected, also into a record that takes no error data.
TEST(DynamicLoading, FailureWithoutErrorDataLeavesNoLoaderErrorPending) {
    qverr::LocalStatus status;
    status.reallocJson = [](qverr_StatusRecord*, uint32_t newSize) { return newSize == 0; };
    dlerror();
    EXPECT_EQ(qvdynlib_load("/nonexistent/quiet.so", RTLD_NOW, &status), nullptr);
    EXPECT_EQ(status.code, -52005);
    EXPECT_EQ(status.jsonBuffer, nullptr);
    EXPECT_EQ(dlerror(), nullptr);

    qverr::LocalStatus lookup;
    lookup.reallocJson = status.reallocJson;
    EXPECT_EQ(qvdynlib_findSymbol(RTLD_DEFAULT, "qvtest_no_such_symbol", &lookup), nullptr);
    EXPECT_EQ(lookup.code, -52005);
    EXPECT_EQ(dlerror(), nullptr);
}

TEST(DynamicLoading, WarningIsReplacedByLoadFailure) {
    qverr::LocalStatus status;
    ASSERT_TRUE(qverr_raise(&status, 3));
    ASSERT_NE(qverr_setJson(&status, "{\"warning\":1}"), nullptr);
    EXPECT_EQ(qvdynlib_load("/nonexistent/after-warning.so", RTLD_NOW, &status), nullptr);
    EXPECT_EQ(status.code, -52005);
    EXPECT_EQ(jsonz_findMember(status.jsonBuffer, "warning"), nullptr);
    EXPECT_NE(jsonz_findMember(status.jsonBuffer, "qvdynlib_debug"), nullptr);
}

} // namespace
