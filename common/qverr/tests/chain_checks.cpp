// Chains of error-data appends over three heaps, shared by the randomised test and the fuzz
// target: the default reallocation, a heap of exact sizes that refuses above a limit, and a
// reallocation that fails at a chosen call.
#include "chain_checks.h"

#include "qverr/error_data.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "buffer_layout.h"
#include "foreign_heap.h"
#include "jsonz/reader.h"
#include "problem.h"
#include "qverr/status.h"
#include "status_text.h"
#include "test_text.h"

namespace qverrtest {

using qverr_test::ForeignHeap;
using qvtest::documentOf;
using qvtest::Rng;

// jsonBuffer null exactly without capacity; otherwise text, NUL, zero bytes, "J" last, and the text
// one complete object.
std::string checkRecord(const qverr_StatusRecord& record) {
    REQUIRE((record.jsonBuffer == nullptr) == (record.capacity == 0));
    if (!record.jsonBuffer) {
        return {};
    }
    PROPAGATE(qvtest::bufferLayoutProblem(record.jsonBuffer, record.capacity));
    const char* buffer = record.jsonBuffer;
    const size_t length = strlen(buffer);
    jsonz_Value value;
    // The parser must stop exactly at the NUL, so bytes left behind the object count as a problem
    // too.
    REQUIRE(jsonz_parse(buffer, &value) == buffer + length);
    REQUIRE(value.type == jsonz_typeObject);
    // qverr_beginErrorData takes its insertion point from this call, so it must find the last
    // brace of the text.
    REQUIRE(jsonz_containerEnd(buffer) == buffer + length - 1);
    return {};
}

namespace {

// Growth requests seen by the test's reallocation functions: how many were refused, and whether
// every one made while appending asked for the doubled buffer.
struct GrowthWatch {
    static size_t refusals;
    // Set only around an append call, because qverr_beginErrorData and qverr_setJson ask for sizes
    // of their own.
    static bool appending;
    // Keeps the first wrong request as text, since a reallocation function can only return a bool;
    // runChain checks it after the call.
    static std::string misuse;
    static void see(const qverr_StatusRecord* record, uint32_t newSize) {
        // qverr_growErrorData reserves 2 x capacity - 4 and qverr_beginErrorData adds 2, so at
        // capacity 512 the request must be 1022.
        if (appending && newSize != 2 * record->capacity - 2 && misuse.empty()) {
            misuse = "growth while appending asked " + std::to_string(newSize) + " at capacity " +
                     std::to_string(record->capacity);
        }
    }
};
size_t GrowthWatch::refusals = 0;
bool GrowthWatch::appending = false;
std::string GrowthWatch::misuse;

// The default function, refusing its growth number `refuseAt` (counted from 0); afterwards it
// keeps refusing or grows again.
struct FailingRealloc {
    static size_t growths;
    static size_t refuseAt;
    static bool keepsRefusing;
    static bool realloc(qverr_StatusRecord* record, uint32_t newSize) {
        // Releases and requests that already fit are passed on uncounted, so refuseAt numbers real
        // growths only and a release is not refused.
        if (newSize == 0 || newSize <= record->capacity) {
            return qverr_defaultRealloc(record, newSize);
        }
        GrowthWatch::see(record, newSize);
        const size_t growth = growths++;
        // With refuseAt 2, growths 0 and 1 succeed and 2 is refused; growth 3 is then refused as
        // well if keepsRefusing is set, otherwise it succeeds.
        if (growth == refuseAt || (keepsRefusing && growth > refuseAt)) {
            ++GrowthWatch::refusals;
            return false;
        }
        return qverr_defaultRealloc(record, newSize);
    }
};
size_t FailingRealloc::growths = 0;
size_t FailingRealloc::refuseAt = 0;
bool FailingRealloc::keepsRefusing = false;

// The test heap of exact sizes, refusing above a limit.
struct ExactRealloc {
    // Static because a reallocation function receives only the record and the size, with no place
    // for a context.
    static uint32_t limit;
    static bool realloc(qverr_StatusRecord* record, uint32_t newSize) {
        if (newSize > record->capacity) {
            GrowthWatch::see(record, newSize);
            if (newSize > limit) {
                ++GrowthWatch::refusals;
                return false;
            }
        }
        return ForeignHeap::realloc(record, newSize);
    }
};
uint32_t ExactRealloc::limit = UINT32_MAX;

// The document that the appends so far must have produced: its text up to the innermost open
// object's closing brace, and whether each open object is still empty.
class DocumentModel {
public:
    void start(const std::string& document) {
        // Drops the final brace, which text() puts back: {"a":1} is held as {"a":1 and marked not
        // empty, so the next member starts with a comma.
        body_ = document.substr(0, document.size() - 1);
        empty_.assign(1, document == "{}");
    }
    std::string text() const { return body_ + std::string(empty_.size(), '}'); }
    // Where the next member goes: the innermost open object's closing brace.
    size_t insertionOffset() const { return body_.size(); }
    size_t depth() const { return empty_.size(); }
    // Needs at least one open object, so start() must have run before.
    size_t commaBytes() const { return empty_.back() ? 0 : 1; }
    void add(const std::string& member) {
        if (!empty_.back()) {
            body_ += ',';
        }
        body_ += member;
        empty_.back() = false;
    }
    void open(const std::string& name) {
        // add() runs before the push, so the comma and the "not empty" mark go to the parent and
        // not to the new object.
        add("\"" + qvtest::jsonEscaped(name) + "\":{");
        empty_.push_back(true);
    }
    // Moves one closing brace from the implied tail into body_, which leaves text() unchanged
    // while the insertion point steps outward. The caller must leave the top-level object open.
    void close() {
        body_ += '}';
        empty_.pop_back();
    }
    void closeNested() {
        while (empty_.size() > 1) {
            close();
        }
    }

private:
    std::string body_;
    std::vector<bool> empty_;
};

std::string randomBytes(Rng& rng, size_t maxLength) {
    // Mixes characters that JSON must escape with braces, brackets, commas and colons, which
    // inside a name or text must not be taken for structure.
    return qvtest::randomText(rng, maxLength, 4, 200, 3000, "\"\\\b\t\n\f\r\x01\x1f\x7f\x80\xff/{}[],:");
}

// runCase casts rng.below(3) to this type, so a further heap needs that bound raised.
enum class Heap { standard, failing, exact };

void initRecord(qverr_StatusRecord* record, Heap heap) {
    qverr_initStatus(record);
    // The function is swapped while the record has no buffer; later, a buffer from one heap would
    // be freed by another.
    if (heap == Heap::failing) {
        record->reallocJson = FailingRealloc::realloc;
    } else if (heap == Heap::exact) {
        record->reallocJson = ExactRealloc::realloc;
    }
}

// All of these are negative, so a record still at code 0 takes any of them, both in runCase and
// when handOn passes the code on.
const int32_t codes[] = {qverr_codeKeeperFailed,     qvapalerr_memoryFull,       qverr_codeNoPhc,
                         qvapalerr_invalidParameter, qvapalerr_resourceNotFound, qvapalerr_osFault,
                         qverr_codePhcLookupFailed};

const char* const presetDocuments[] = {"{}", "{\"a\":1}", "{\"x\":{\"y\":[1,2]},\"s\":\"t\\\"u\"}",
                                       "{\"e\":{},\"f\":[]}"};

// One chain on `record`: begin, random appends, nested objects and restarts, checked after every call.
std::string runChain(Rng& rng, qverr_StatusRecord& record, Heap heap) {
    const qverr_Grower standard{qverr_growErrorData, &record};
    const qverr_Grower noGrowth{nullptr, &record};
    DocumentModel model;
    const int32_t code = record.code;
    char* at = nullptr;

    // Begins (or begins again) at the top-level closing brace.
    auto begin = [&]() -> std::string {
        // Covers the refused range from 0x7FFFFFFE up to 0xFFFFFFFF without wrapping; 0x7FFFFFFD
        // is the largest reservation accepted.
        const uint32_t reservation = rng.percent(3)        ? uint32_t(0x7FFFFFFEu + rng.below(0x80000002u))
                                     : rng.percent(75)     ? 2u
                                     : heap == Heap::exact ? uint32_t(rng.between(2, 3000))
                                                           : uint32_t(rng.between(0, 3000));
        const std::string document = documentOf(record);
        const size_t refusals = GrowthWatch::refusals;
        const char* const buffer = record.jsonBuffer;
        const uint32_t capacity = record.capacity;
        at = qverr_beginErrorData(&record, reservation);
        PROPAGATE(checkRecord(record));
        if (reservation > 0x7FFFFFFDu) {
            REQUIRE(at == nullptr);
            // The size is rejected before any reallocation, so even the buffer's address must be
            // the same.
            REQUIRE(record.jsonBuffer == buffer && record.capacity == capacity);
            REQUIRE(documentOf(record) == document);
            return {};
        }
        if (!at) {
            // Within the accepted range only a refused growth may give null, and the counter must
            // show it.
            REQUIRE(GrowthWatch::refusals > refusals);
            REQUIRE(documentOf(record) == document);
            return {};
        }
        REQUIRE(record.capacity >= reservation + 2);
        if (!buffer) {
            model.start("{}");
        } else {
            REQUIRE(documentOf(record) == document);
            // Beginning again leaves the text alone but returns to the top level, so the model
            // closes its nested objects to match.
            model.closeNested();
        }
        REQUIRE(at == record.jsonBuffer + strlen(record.jsonBuffer) - 1 && *at == '}');
        return {};
    };

    if (record.jsonBuffer) {
        // Must come before the first begin(), which on an existing buffer only closes nested
        // objects and does not load the document.
        model.start(documentOf(record));
    }
    PROPAGATE(begin());
    for (size_t step = 0, steps = rng.between(0, 40); step < steps; ++step) {
        // A restart also revives a chain whose insertion point became null, provided the new begin
        // succeeds.
        if (rng.percent(5)) {
            PROPAGATE(begin());
            continue;
        }
        const size_t choice = rng.below(100);
        // About 90% of the calls can grow; the rest are split between a grower without a function
        // and no grower at all, which must behave alike.
        const qverr_Grower* grower = rng.percent(90) ? &standard : rng.percent(50) ? &noGrowth : nullptr;
        const std::string name = randomBytes(rng, 12);
        const std::string memberName = "\"" + qvtest::jsonEscaped(name) + "\":";
        std::string member;
        bool opening = false;
        bool closing = false;
        const std::string document = documentOf(record);
        const size_t refusals = GrowthWatch::refusals;
        // Taken before the call and afterwards only compared as an address, since growth may have
        // freed this buffer.
        const char* const buffer = record.jsonBuffer;
        const uint32_t capacity = record.capacity;
        char* const from = at;
        char* result;
        GrowthWatch::appending = true;
        if (choice < 35) {
            const std::string text = randomBytes(rng, 40);
            member = memberName + "\"" + qvtest::jsonEscaped(text) + "\"";
            result = qverr_appendString(at, name.c_str(), text.c_str(), grower);
        } else if (choice < 50) {
            // The random shift spreads the values over all digit counts; a negative number can
            // only come from a shift of 0.
            const int32_t value = int32_t(uint32_t(rng.next()) >> rng.below(32));
            member = memberName + std::to_string(value);
            result = qverr_appendInt(at, name.c_str(), value, grower);
        } else if (choice < 60) {
            const uintptr_t value = uintptr_t(rng.next()) >> rng.below(8 * sizeof(uintptr_t));
            member = memberName + std::to_string(value);
            result = qverr_appendSize(at, name.c_str(), value, grower);
        } else if (choice < 80 || model.depth() < 2) {
            // The whole empty object is counted for the room check, although model.open() adds
            // only the part up to its opening brace.
            member = memberName + "{}";
            opening = true;
            result = qverr_openObject(at, name.c_str(), grower);
        } else {
            closing = true;
            result = qverr_closeObject(at);
        }
        GrowthWatch::appending = false;
        REQUIRE(GrowthWatch::misuse.empty());
        REQUIRE(record.code == code);
        PROPAGATE(checkRecord(record));

        // Must stay ahead of the model checks: if the first begin was refused without a buffer,
        // the model was never started and commaBytes() would read an empty vector.
        if (!from) {
            // A chain that ran out stays out and writes nothing.
            REQUIRE(result == nullptr);
            REQUIRE(documentOf(record) == document);
            REQUIRE(record.jsonBuffer == buffer && record.capacity == capacity);
            continue;
        }
        if (closing) {
            // Closing writes nothing; it only steps over the brace that opening the object already
            // placed.
            REQUIRE(result == from + 1);
            model.close();
        } else {
            // The 2 stands for the NUL and the end marker. Adding "a":1 to {} needs 2 + 5 + 0 + 2
            // = 9 bytes, so capacity 8 is too small and growth asks for 14.
            const bool fits = document.size() + member.size() + model.commaBytes() + 2 <= capacity;
            const bool grows = grower && grower->grow;
            if (fits) {
                // Room left: written in place, nothing reallocated.
                REQUIRE(result != nullptr);
                REQUIRE(record.jsonBuffer == buffer && record.capacity == capacity);
            } else if (!grows) {
                REQUIRE(result == nullptr);
                REQUIRE(record.jsonBuffer == buffer && record.capacity == capacity);
            } else {
                // One append may grow several times before a refusal, so a null result can still
                // leave a larger buffer; hence the capacity is only required not to shrink.
                REQUIRE(result != nullptr || GrowthWatch::refusals > refusals);
                REQUIRE(record.capacity >= capacity);
            }
            if (result) {
                if (opening) {
                    model.open(name);
                } else {
                    model.add(member);
                }
            }
        }
        // After a failed append the model has not moved, so this also proves that the document
        // kept its earlier text.
        REQUIRE(documentOf(record) == model.text());
        if (result) {
            REQUIRE(result == record.jsonBuffer + model.insertionOffset() && *result == '}');
        }
        // A null result is carried on, so the following appends must do nothing until a restart
        // succeeds.
        at = result;
    }
    return {};
}

// The chain's record handed on by copy or by merge; both records keep their invariants.
std::string handOn(Rng& rng, qverr_StatusRecord& source) {
    qverr_StatusRecord destination;
    initRecord(&destination, rng.percent(50) ? Heap::standard : Heap::exact);
    // Lifts the limit left by runCase, so that placing the copy cannot be refused and success can
    // be required below.
    ExactRealloc::limit = UINT32_MAX;
    const std::string document = documentOf(source);
    const char* const buffer = source.jsonBuffer;
    const uint32_t capacity = source.capacity;
    bool success = false;
    if (rng.percent(50)) {
        REQUIRE(qverr_copy(&destination, &source, &success));
        // Copying must leave the source untouched, down to the address of its buffer.
        REQUIRE(documentOf(source) == document && source.jsonBuffer == buffer && source.capacity == capacity);
        REQUIRE(success);
        REQUIRE(documentOf(destination) == document);
    } else {
        // qverr_merge compares the function pointers, so a record with FailingRealloc is copied
        // here even though its memory comes from the default function.
        const bool sameHeap = destination.reallocJson == source.reallocJson;
        REQUIRE(qverr_merge(&destination, &source, &success));
        REQUIRE(success);
        // A source without a buffer gives two results: with the same function the destination
        // stays without one, otherwise qverr_setJson places "{}" for the null text.
        REQUIRE(documentOf(destination) == (buffer || !sameHeap ? (buffer ? document : "{}") : "<none>"));
        if (sameHeap) {
            REQUIRE(destination.jsonBuffer == buffer && destination.capacity == capacity);
            // The buffer has changed owner, so the source must let go of it or both releases would
            // free it.
            REQUIRE(source.jsonBuffer == nullptr && source.capacity == 0);
        } else {
            REQUIRE(documentOf(source) == document && source.jsonBuffer == buffer);
        }
    }
    REQUIRE(destination.code == source.code);
    PROPAGATE(checkRecord(source));
    PROPAGATE(checkRecord(destination));
    qverr_release(&destination);
    REQUIRE(destination.jsonBuffer == nullptr && destination.capacity == 0 && destination.code == 0);
    return {};
}

} // namespace

std::string runCase(Rng& rng) {
    const Heap heap = Heap(rng.below(3));
    FailingRealloc::growths = 0;
    FailingRealloc::refuseAt = rng.between(0, 5);
    FailingRealloc::keepsRefusing = rng.percent(50);
    // The lowest limit, 4, still admits "{}" with its NUL and end marker, but no member.
    ExactRealloc::limit = rng.percent(30) ? UINT32_MAX : uint32_t(rng.between(4, 4000));

    qverr_StatusRecord record;
    initRecord(&record, heap);
    REQUIRE(qverr_raise(&record, codes[rng.below(sizeof codes / sizeof codes[0])]));
    if (rng.percent(30)) {
        const char* preset = presetDocuments[rng.below(sizeof presetDocuments / sizeof presetDocuments[0])];
        // The first growth may already be refused here; the record then has no buffer and the
        // chain starts from nothing.
        if (!qverr_setJson(&record, preset)) {
            REQUIRE(record.jsonBuffer == nullptr && GrowthWatch::refusals > 0);
        } else {
            REQUIRE(documentOf(record) == preset);
        }
    }
    PROPAGATE(checkRecord(record));
    std::string problem = runChain(rng, record, heap);
    // Handing on runs only after a clean chain, so the first problem found is the one reported.
    if (problem.empty() && rng.percent(40)) {
        problem = handOn(rng, record);
    }
    // Comes after handOn, which needs the document; after a merge by move there is no buffer left
    // to free.
    qverr_release(&record);
    if (problem.empty() && (record.jsonBuffer || record.capacity || record.code)) {
        problem = "the record is not empty after its release";
    }
    if (problem.empty() && !ForeignHeap::misuse().empty()) {
        problem = "the exact heap was misused: " + ForeignHeap::misuse().front();
    }
    // Both the chain's record and any destination of handOn have been released by now, so a
    // remaining buffer is a leak.
    if (problem.empty() && ForeignHeap::liveBuffers() != 0) {
        problem = "a buffer of the exact heap was not freed";
    }
    ForeignHeap::reset();
    return problem;
}

// Clears state that runCase leaves standing between cases; a kept misuse text would fail the next
// chain at its first append.
void resetChainChecks() {
    ForeignHeap::reset();
    GrowthWatch::refusals = 0;
    GrowthWatch::misuse.clear();
}

} // namespace qverrtest
