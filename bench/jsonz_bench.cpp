// JSON reader and writer against RapidJSON on the same documents, each pair timed in alternating
// batches (paired.h): validation against RapidJSON's SAX reader on the same bytes, and writing
// against RapidJSON's Writer producing the same bytes (checked before timing), with proof that
// jsonz allocates nothing; and member lookup on a plug-in configuration.
#include "jsonz/reader.h"
#include "jsonz/writer.h"
#include "paired.h"

#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

#ifdef QV_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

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

// Config-sized documents as the kit meets them: a keeper's configuration, the error data of one
// failure, a host's report on a keeper.
const char errorDataDocument[] =
    "{\"error_constant\":\"qvapalerr_osFault\",\"file\":\"common/qvsysq/stdpath_util.cpp\",\"line\":321,"
    "\"component\":\"sysclock\",\"internal_error\":{\"message\":\"open \\\"/dev/ptp0\\\"\\n failed\","
    "\"errno\":2}}";

const char keeperReportDocument[] =
    "{\"keeper\":\"nicclock\",\"path\":\"/usr/lib/x86_64-linux-gnu/qv-kronel/timekeepers/libnicclock.so\","
    "\"apiVersion\":3,\"seeded\":false,\"maxCorrectionPpb\":200000,\"minCorrectionPpb\":-200000,"
    "\"reads\":[{\"delayNs\":23700,\"offsetNs\":-10234},{\"delayNs\":91000,\"offsetNs\":12},"
    "{\"delayNs\":190000,\"offsetNs\":-4}],\"config\":{\"interface\":\"eth0\",\"phc2sysEnable\":true},"
    "\"note\":\"tab\\there, \\\"quoted\\\", caf\xc3\xa9\"}";

// ---------------------------------------------------------------------------------------------
// Reader: jsonz_containerEnd (the whole document validated, its end found) against RapidJSON's
// SAX reader with a handler that does nothing.

template <unsigned flags> bool rapidJsonAccepts(const char* document) {
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(document);
    return !reader.Parse<flags>(stream, handler).IsError();
}

template <unsigned flags> void readerPair(benchmark::State& state, const char* document, size_t length) {
    if (jsonz_containerEnd(document) != document + length - 1) {
        qvbench::failCheck(state, "jsonz rejects the document");
        return;
    }
    if (!rapidJsonAccepts<flags>(document)) {
        qvbench::failCheck(state, "RapidJSON rejects the document");
        return;
    }
    qvbench::runPaired(
        state, "x_rapidjson", [document] { benchmark::DoNotOptimize(jsonz_containerEnd(document)); },
        [document] { benchmark::DoNotOptimize(rapidJsonAccepts<flags>(document)); });
    state.counters["bytes"] = double(length);
}

// About 1 MB. Default flags: what an application validating text with RapidJSON gets.
void BM_JsonzReader_1MB(benchmark::State& state) {
    const std::string& document = mixedDocument();
    readerPair<rapidjson::kParseDefaultFlags>(state, document.c_str(), document.size());
}
BENCHMARK(BM_JsonzReader_1MB)->Apply(qvbench::paired);

// RapidJSON without number conversion, nearer to what validation needs.
void BM_JsonzReader_1MB_NumbersAsStrings(benchmark::State& state) {
    const std::string& document = mixedDocument();
    readerPair<rapidjson::kParseNumbersAsStringsFlag>(state, document.c_str(), document.size());
}
BENCHMARK(BM_JsonzReader_1MB_NumbersAsStrings)->Apply(qvbench::paired);

#ifdef QV_HAVE_SIMDJSON
// simdjson's DOM parser, which validates the whole document as jsonz_containerEnd does (and builds
// its tape besides), reused from document to document as its users reuse it, on a copy of the text
// with the padding it requires.
void BM_JsonzReader_1MB_Simdjson(benchmark::State& state) {
    const std::string& document = mixedDocument();
    const simdjson::padded_string padded(document);
    simdjson::dom::parser parser;
    if (parser.parse(padded).error() != simdjson::SUCCESS) {
        qvbench::failCheck(state, "simdjson rejects the document");
        return;
    }
    const char* text = document.c_str();
    qvbench::runPaired(
        state, "x_simdjson", [text] { benchmark::DoNotOptimize(jsonz_containerEnd(text)); },
        [&] { benchmark::DoNotOptimize(parser.parse(padded).error()); });
    state.counters["bytes"] = double(document.size());
}
BENCHMARK(BM_JsonzReader_1MB_Simdjson)->Apply(qvbench::paired);
#endif

void BM_JsonzReader(benchmark::State& state, const char* document) {
    readerPair<rapidjson::kParseDefaultFlags>(state, document, strlen(document));
}
BENCHMARK_CAPTURE(BM_JsonzReader, plugin_config, pluginConfiguration)->Apply(qvbench::paired);
BENCHMARK_CAPTURE(BM_JsonzReader, error_data, errorDataDocument)->Apply(qvbench::paired);
BENCHMARK_CAPTURE(BM_JsonzReader, keeper_report, keeperReportDocument)->Apply(qvbench::paired);

void BM_JsonzPluginConfigurationLookup(benchmark::State& state) {
    const char* config = pluginConfiguration;
    if (!jsonz_getBool(jsonz_findMember(config, "phc2sysEnable"), false, nullptr) ||
        jsonz_getBool(jsonz_findMember(config, "seedWithOsTime"), true, nullptr)) {
        qvbench::failCheck(state, "configuration not read as expected");
        return;
    }
    const uint64_t before = qvbench::allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(config);
        const bool phc2sys = jsonz_getBool(jsonz_findMember(config, "phc2sysEnable"), false, nullptr);
        const bool seed = jsonz_getBool(jsonz_findMember(config, "seedWithOsTime"), false, nullptr);
        benchmark::DoNotOptimize(phc2sys);
        benchmark::DoNotOptimize(seed);
    }
    state.counters["allocations"] = double(qvbench::allocationCount() - before) / double(state.iterations());
    state.counters["bytes"] = double(sizeof pluginConfiguration - 1);
}
BENCHMARK(BM_JsonzPluginConfigurationLookup);

// ---------------------------------------------------------------------------------------------
// Writer: the same documents written member by member through the in-place writer and through
// RapidJSON's Writer into a StringBuffer. Both are used as they are at their fastest: the jsonz
// buffer prepared once per document, the RapidJSON Writer and buffer reused (Reset, Clear), so
// that neither allocates after the first document. A document is written once through a sink of
// each kind; the sinks inline to the calls that their users write by hand.

// Insertion into a writer buffer: every member is appended at the current container's closing
// bracket, and the position after a closed container is the next one of its parent.
class JsonzSink {
public:
    explicit JsonzSink(char* at) : at_(at) {}
    void string(const char* name, const char* value) { at_ = jsonz_addString(at_, name, value); }
    void integer(const char* name, int32_t value) { at_ = jsonz_addInt(at_, name, value); }
    void unsignedInteger(const char* name, uint32_t value) { at_ = jsonz_addUInt(at_, name, value); }
    void integer64(const char* name, int64_t value) { at_ = jsonz_addInt64(at_, name, value); }
    void unsigned64(const char* name, uint64_t value) { at_ = jsonz_addUInt64(at_, name, value); }
    void boolean(const char* name, bool value) {
        at_ = jsonz_addLiteral(at_, name, value ? "true" : "false");
    }
    void beginObject(const char* name) { inside(jsonz_addObject(at_, name)); }
    void beginArray(const char* name) { inside(jsonz_addLiteral(at_, name, "[]")); }
    void endObject() { leave(); }
    void endArray() { leave(); }
    bool ok() const { return at_ != nullptr; }

private:
    void inside(char* after) { at_ = after ? after - 1 : nullptr; }
    void leave() { at_ = at_ ? at_ + 1 : nullptr; }
    char* at_;
};

class RapidJsonSink {
public:
    explicit RapidJsonSink(rapidjson::Writer<rapidjson::StringBuffer>& writer) : writer_(writer) {}
    void string(const char* name, const char* value) {
        key(name);
        writer_.String(value);
    }
    void integer(const char* name, int32_t value) {
        key(name);
        writer_.Int(value);
    }
    void unsignedInteger(const char* name, uint32_t value) {
        key(name);
        writer_.Uint(value);
    }
    void integer64(const char* name, int64_t value) {
        key(name);
        writer_.Int64(value);
    }
    void unsigned64(const char* name, uint64_t value) {
        key(name);
        writer_.Uint64(value);
    }
    void boolean(const char* name, bool value) {
        key(name);
        writer_.Bool(value);
    }
    void beginObject(const char* name) {
        key(name);
        writer_.StartObject();
    }
    void beginArray(const char* name) {
        key(name);
        writer_.StartArray();
    }
    void endObject() { writer_.EndObject(); }
    void endArray() { writer_.EndArray(); }

private:
    void key(const char* name) {
        if (name) {
            writer_.Key(name);
        }
    }
    rapidjson::Writer<rapidjson::StringBuffer>& writer_;
};

// The documents, as the members of their top-level container.
struct ErrorData {
    static constexpr bool array = false;
    template <class Sink> static void write(Sink& out) {
        out.string("error_constant", "qvapalerr_osFault");
        out.string("file", "common/qvsysq/stdpath_util.cpp");
        out.integer("line", 321);
        out.string("component", "sysclock");
        out.beginObject("internal_error");
        out.string("message", "open \"/dev/ptp0\"\n failed");
        out.unsignedInteger("errno", 2);
        out.endObject();
    }
};

struct KeeperReport {
    static constexpr bool array = false;
    template <class Sink> static void write(Sink& out) {
        static const int32_t delays[] = {23700, 91000, 190000, 690000, 780, 2200};
        static const int32_t offsets[] = {-10234, 12, -4, 377, -1, 0};
        out.string("keeper", "nicclock");
        out.string("path", "/usr/lib/x86_64-linux-gnu/qv-kronel/timekeepers/libnicclock.so");
        out.integer("apiVersion", 3);
        out.boolean("seeded", false);
        out.integer("maxCorrectionPpb", 200000);
        out.integer("minCorrectionPpb", -200000);
        out.integer("correctionPpb", -12500);
        out.unsigned64("timeNs", 1767187360123456789u);
        out.beginArray("reads");
        for (int i = 0; i < 6; ++i) {
            out.beginObject(nullptr);
            out.integer("delayNs", delays[i]);
            out.integer("offsetNs", offsets[i]);
            out.endObject();
        }
        out.endArray();
        out.beginObject("config");
        out.string("interface", "eth0");
        out.boolean("phc2sysEnable", true);
        out.boolean("seedWithOsTime", false);
        out.endObject();
        out.string("note", "tab\there, \"quoted\", caf\xc3\xa9 \\ back");
    }
};

// A log of count samples, each an object of numbers, names, flags and a note (about 175 bytes).
template <int count> struct Samples {
    static constexpr bool array = true;
    template <class Sink> static void write(Sink& out) {
        static const char* const interfaces[] = {"eth0", "enp3s0f1", "qvfake0", "lo"};
        static const char* const notes[] = {"locked",
                                            "step of \"-1 s\" refused",
                                            "path\\to\\device",
                                            "line one\nline two",
                                            "servo: pi\tkp=0.7",
                                            "r\xc3\xa9glage"};
        uint64_t time = 1767187360000000000u;
        uint32_t state = 12345;
        for (int i = 0; i < count; ++i) {
            state = state * 1103515245u + 12345u;
            time += 125000000u + (state >> 20);
            out.beginObject(nullptr);
            out.unsignedInteger("seq", uint32_t(i));
            out.unsigned64("timeNs", time);
            out.integer("offsetNs", int32_t(state >> 8) - (1 << 23));
            out.integer64("pathDelayNs", int64_t(state % 100000) - 2000);
            out.string("interface", interfaces[state % 4]);
            out.boolean("locked", (state & 16) != 0);
            out.beginObject("servo");
            out.integer("correctionPpb", int32_t(state % 400001) - 200000);
            out.string("note", notes[(state >> 4) % 6]);
            out.endObject();
            out.endObject();
        }
    }
};

template <class Document> void writeWithJsonz(char* buffer, uint32_t size) {
    JsonzSink out(jsonz_initBuffer(buffer, size, Document::array ? "[]" : "{}"));
    Document::write(out);
    benchmark::DoNotOptimize(out.ok());
}

template <class Document>
void writeWithRapidJson(rapidjson::Writer<rapidjson::StringBuffer>& writer, rapidjson::StringBuffer& text) {
    text.Clear();
    writer.Reset(text);
    RapidJsonSink out(writer);
    if (Document::array) {
        writer.StartArray();
    } else {
        writer.StartObject();
    }
    Document::write(out);
    if (Document::array) {
        writer.EndArray();
    } else {
        writer.EndObject();
    }
    benchmark::DoNotOptimize(text.GetString());
}

// The jsonz buffer holds the document and 64 bytes more, as a caller sizes it who knows the size.
template <class Document> void BM_JsonzWriter(benchmark::State& state) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writeWithRapidJson<Document>(writer, text);
    const std::string expected(text.GetString(), text.GetSize());
    const uint32_t size = uint32_t(expected.size() + 64);
    std::vector<char> buffer(size);
    writeWithJsonz<Document>(buffer.data(), size);
    if (expected != buffer.data()) {
        qvbench::failCheck(state, "jsonz and RapidJSON wrote different texts");
        return;
    }
    qvbench::runPaired(
        state, "x_rapidjson", [&] { writeWithJsonz<Document>(buffer.data(), size); },
        [&] { writeWithRapidJson<Document>(writer, text); });
    state.counters["bytes"] = double(expected.size());
}
BENCHMARK_TEMPLATE(BM_JsonzWriter, ErrorData)->Name("BM_JsonzWriter/error_data")->Apply(qvbench::paired);
BENCHMARK_TEMPLATE(BM_JsonzWriter, KeeperReport)
    ->Name("BM_JsonzWriter/keeper_report")
    ->Apply(qvbench::paired);
BENCHMARK_TEMPLATE(BM_JsonzWriter, Samples<375>)->Name("BM_JsonzWriter/samples_64KB")->Apply(qvbench::paired);
BENCHMARK_TEMPLATE(BM_JsonzWriter, Samples<6000>)->Name("BM_JsonzWriter/samples_1MB")->Apply(qvbench::paired);

} // namespace
