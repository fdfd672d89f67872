// JSON reader and writer: validation throughput against RapidJSON's SAX reader on the same bytes,
// member lookup on a plug-in configuration, error-data writing, and proof that none of it
// allocates.
#include "jsonz/reader.h"
#include "jsonz/writer.h"

#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string>

// Every heap allocation of the process goes through these (operator new ends in malloc too), so the
// count taken around a timed loop covers the code under test. They forward to glibc's allocator.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* pointer, size_t size);

namespace {
std::atomic<uint64_t> allocationCount{0};
}

extern "C" void* malloc(size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

namespace {

// Counts the allocations made while it lives and reports them as the benchmark counter
// "allocations" (expected 0 for jsonz). Scope it to the timed loop: the counters map allocates.
class AllocationProbe {
public:
    explicit AllocationProbe(benchmark::State& state)
        : state_(state), start_(allocationCount.load(std::memory_order_relaxed)) {}
    ~AllocationProbe() {
        state_.counters["allocations"] = double(allocationCount.load(std::memory_order_relaxed) - start_);
    }

private:
    benchmark::State& state_;
    uint64_t start_;
};

// Deterministic pseudo-random numbers, so both parsers and every run see the same document.
class Lcg {
public:
    uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(state_ >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }

private:
    uint64_t state_ = 0x5eed;
};

void appendString(std::string& out, Lcg& random) {
    static const char* const pieces[] = {"eth0",
                                         "ptp",
                                         "clock \\\"main\\\"",
                                         "line\\nbreak",
                                         "tab\\there",
                                         "\\u00e9t\\u00e9",
                                         "path\\/to",
                                         "offset",
                                         "\xc3\xa9l\xc3\xa9ment",
                                         "x"};
    out += '"';
    const uint32_t count = 1 + random.below(4);
    for (uint32_t i = 0; i < count; ++i) {
        if (i) {
            out += ' ';
        }
        out += pieces[random.below(10)];
    }
    out += '"';
}

void appendNumber(std::string& out, Lcg& random) {
    char text[32];
    switch (random.below(4)) {
    case 0:
        snprintf(text, sizeof text, "%u", random.below(100000));
        break;
    case 1:
        snprintf(text, sizeof text, "-%u", random.below(1000000000));
        break;
    case 2:
        snprintf(text, sizeof text, "%u.%03u", random.below(1000), random.below(1000));
        break;
    default:
        snprintf(text, sizeof text, "%u.%ue-%u", random.below(10), random.below(100), random.below(20));
        break;
    }
    out += text;
}

void appendValue(std::string& out, Lcg& random, int depth);

void appendObject(std::string& out, Lcg& random, int depth) {
    static const char* const keys[] = {"id",      "name",  "interface", "offsetNs",
                                       "enabled", "servo", "samples",   "note"};
    out += '{';
    const uint32_t members = 2 + random.below(5);
    for (uint32_t i = 0; i < members; ++i) {
        if (i) {
            out += ',';
        }
        out += '"';
        out += keys[random.below(8)];
        out += "\":";
        appendValue(out, random, depth + 1);
    }
    out += '}';
}

void appendArray(std::string& out, Lcg& random, int depth) {
    out += '[';
    const uint32_t elements = 1 + random.below(6);
    for (uint32_t i = 0; i < elements; ++i) {
        if (i) {
            out += ", ";
        }
        appendValue(out, random, depth + 1);
    }
    out += ']';
}

void appendValue(std::string& out, Lcg& random, int depth) {
    const uint32_t kind = random.below(depth < 4 ? 8 : 5);
    switch (kind) {
    case 0:
    case 1:
        appendString(out, random);
        break;
    case 2:
        appendNumber(out, random);
        break;
    case 3:
        out += random.below(2) ? "true" : "false";
        break;
    case 4:
        out += "null";
        break;
    case 5:
    case 6:
        appendObject(out, random, depth);
        break;
    default:
        appendArray(out, random, depth);
        break;
    }
}

// About 1 MB: an array of records of mixed values, nested a few levels.
const std::string& mixedDocument() {
    static const std::string document = [] {
        std::string out;
        Lcg random;
        out += "[\n";
        bool first = true;
        while (out.size() < (1u << 20)) {
            if (!first) {
                out += ",\n";
            }
            first = false;
            out += "  ";
            appendObject(out, random, 1);
        }
        out += "\n]";
        return out;
    }();
    return document;
}

const char pluginConfiguration[] =
    "{\"interface\":\"eth0\",\"phc2sysEnable\":true,\"servo\":{\"kp\":0.7,\"ki\":0.3},"
    "\"logLevel\":3,\"description\":\"PTP hardware clock of the first port\","
    "\"ports\":[1,2],\"seedWithOsTime\":false}";

void BM_JsonzContainerEnd(benchmark::State& state) {
    const std::string& document = mixedDocument();
    if (jsonz_containerEnd(document.c_str()) != document.c_str() + document.size() - 1) {
        state.SkipWithError("jsonz rejects the document");
        return;
    }
    {
        AllocationProbe probe(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(jsonz_containerEnd(document.c_str()));
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(document.size()));
}
BENCHMARK(BM_JsonzContainerEnd);

template <unsigned flags> void BM_RapidJsonReader(benchmark::State& state) {
    const std::string& document = mixedDocument();
    rapidjson::BaseReaderHandler<> handler;
    {
        rapidjson::Reader reader;
        rapidjson::StringStream stream(document.c_str());
        if (!reader.Parse<flags>(stream, handler)) {
            state.SkipWithError("RapidJSON rejects the document");
            return;
        }
    }
    {
        AllocationProbe probe(state);
        for (auto _ : state) {
            rapidjson::Reader reader;
            rapidjson::StringStream stream(document.c_str());
            benchmark::DoNotOptimize(reader.Parse<flags>(stream, handler));
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(document.size()));
}
// Default flags: what an application validating text with RapidJSON gets.
BENCHMARK_TEMPLATE(BM_RapidJsonReader, rapidjson::kParseDefaultFlags)->Name("BM_RapidJsonReader");
// Without number conversion, nearer to what validation needs.
BENCHMARK_TEMPLATE(BM_RapidJsonReader, rapidjson::kParseNumbersAsStringsFlag)
    ->Name("BM_RapidJsonReader_NumbersAsStrings");

void BM_JsonzPluginConfigurationLookup(benchmark::State& state) {
    const char* config = pluginConfiguration;
    if (!jsonz_getBool(jsonz_findMember(config, "phc2sysEnable"), false, nullptr) ||
        jsonz_getBool(jsonz_findMember(config, "seedWithOsTime"), true, nullptr)) {
        state.SkipWithError("configuration not read as expected");
        return;
    }
    {
        AllocationProbe probe(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(config);
            const bool phc2sys = jsonz_getBool(jsonz_findMember(config, "phc2sysEnable"), false, nullptr);
            const bool seed = jsonz_getBool(jsonz_findMember(config, "seedWithOsTime"), false, nullptr);
            benchmark::DoNotOptimize(phc2sys);
            benchmark::DoNotOptimize(seed);
        }
    }
    state.counters["bytes"] = double(sizeof pluginConfiguration - 1);
}
BENCHMARK(BM_JsonzPluginConfigurationLookup);

// The error data of one failure, written member by member into a fixed buffer.
void BM_JsonzWriteErrorData(benchmark::State& state) {
    char buffer[512];
    AllocationProbe probe(state);
    for (auto _ : state) {
        char* p = jsonz_initBuffer(buffer, sizeof buffer, "{}");
        p = jsonz_addString(p, "error_constant", "qvapalerr_osFault");
        p = jsonz_addString(p, "file", "common/qvsysq/stdpath_util.cpp");
        p = jsonz_addInt(p, "line", 321);
        p = jsonz_addString(p, "component", "sysclock");
        char* inner = jsonz_addObject(p, "internal_error");
        inner = jsonz_addString(inner ? inner - 1 : nullptr, "message", "open \"/dev/ptp0\"\n failed");
        jsonz_addUInt(inner, "errno", 2);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_JsonzWriteErrorData);

} // namespace
