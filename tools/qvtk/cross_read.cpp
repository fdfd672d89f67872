/*
 * Takes one reading of a keeper's clock against CLOCK_REALTIME, through the keeper's own
 * cross-timestamped call or, where that pointer is null, through a plain time read between two
 * host clock reads. A successful reading goes on into a sample series and a tally of methods, from
 * which the output names the method used. The method number doubles as the index into the name
 * table and the tally, so their order must agree.
 */
#include "cross_read.h"

#include <time.h>

#include "qvtime/interface_time.h"

namespace qvtk {

namespace {

struct MethodName {
    const char* text;
    const char* key;
};

// By method, host bracket first.
const MethodName methodNames[methodCount] = {
    {"qvkrmtk_getTime bracketed by qvtk", "hostBracket"},
    {"system clock", "systemClock"},
    {"PTP_SYS_OFFSET_PRECISE", "sysOffsetPrecise"},
    {"PTP_SYS_OFFSET_EXTENDED", "sysOffsetExtended"},
    {"PTP_SYS_OFFSET", "sysOffset"},
    {"clock_gettime bracket", "clockGettimeBracket"},
};

int64_t realtimeNow() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return qvtime::toNanoseconds(now);
}

} // namespace

bool bracketGetTime(qvkrmtk_GetTimeFn getTime, qverr_StatusRecord* status, qvkrmtk_CrossTimestamp* reading) {
    int64_t time = 0;
    const int64_t before = realtimeNow();
    getTime(&time, status);
    const int64_t after = realtimeNow();
    // Looked at only after the second clock read, which keeps the check out of the window. Codes
    // of zero and above count as success.
    if (status->code < 0) {
        return false;
    }
    *reading = {before, time, after, hostBracketMethod, 1};
    return true;
}

bool readAcrossRealtime(const qvkrmtk::Exports& exports, qverr_StatusRecord* status,
                        qvkrmtk_CrossTimestamp* reading) {
    if (!exports.getCrossTimestamp) {
        return bracketGetTime(exports.getTime, status, reading);
    }
    // A local takes the answer, so a call that fails halfway leaves the caller's reading
    // untouched.
    qvkrmtk_CrossTimestamp taken = {};
    exports.getCrossTimestamp(&taken, status);
    if (status->code < 0) {
        return false;
    }
    *reading = taken;
    return true;
}

// Excludes 0, the host bracket, although methodText has a name for it.
bool isKeeperMethod(int32_t method) {
    return method > hostBracketMethod && method < methodCount;
}

const char* methodText(int32_t method) {
    return method >= hostBracketMethod && method < methodCount ? methodNames[method].text : "unknown";
}

const char* methodKey(int32_t method) {
    return method >= hostBracketMethod && method < methodCount ? methodNames[method].key : "unknown";
}

bool sampleAcrossRealtime(const qvkrmtk::Exports& exports, qverr_StatusRecord* status, SampleSeries& series,
                          MethodTally& methods) {
    qvkrmtk_CrossTimestamp reading;
    if (!readAcrossRealtime(exports, status, &reading)) {
        return false;
    }
    series.add(sampleOf(reading));
    methods.add(reading.method);
    return true;
}

const char* acrossRealtimeCall(const qvkrmtk::Exports& exports) {
    return exports.getCrossTimestamp ? "qvkrmtk_getCrossTimestamp" : "qvkrmtk_getTime";
}

void MethodTally::add(int32_t method) {
    const bool known = method >= hostBracketMethod && method < methodCount;
    // Out-of-range numbers, -1 for example, share the extra last slot; last_ keeps the raw number.
    ++counts_[known ? size_t(method) : size_t(methodCount)];
    last_ = method;
}

void MethodTally::write(Output& out) const {
    out.text("method", out.json() ? methodKey(last_) : methodText(last_));
    size_t answered = 0;
    for (size_t count : counts_) {
        answered += count != 0;
    }
    // Counts of 0, 0, 2, 3 make two methods and are listed; a single method is already named
    // above.
    if (answered < 2) {
        return;
    }
    out.beginObject("methods");
    for (size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] != 0) {
            const int32_t method = int32_t(i); // methodCount itself names no method: "unknown"
            out.number(out.json() ? methodKey(method) : methodText(method), int64_t(counts_[i]));
        }
    }
    out.end();
}

} // namespace qvtk
