#include "output.h"

#include <stdio.h>
#include <string.h>

#include "jsonz/reader.h"
#include "jsonz/writer.h"
#include "qverr/error_data.h"

namespace qvtk {

namespace {

// One writer call, repeated on a grown buffer while the buffer is too small.
template <class Add> char* addGrowing(char* at, qverr_StatusRecord* record, Add add) {
    while (at) {
        if (char* next = add(at)) {
            return next;
        }
        at = qverr_growErrorData(at, record);
    }
    return nullptr;
}

bool isWholeContainer(const std::string& json) {
    const char* end = jsonz_containerEnd(json.c_str());
    return end && end[1] == '\0';
}

} // namespace

Output::Output(bool json) : json_(json) {
    if (json_) {
        at_ = qverr_beginErrorData(&record_, 1024);
        failed_ = at_ == nullptr;
    }
}

void Output::addJson(const char* key, const std::string& literal) {
    at_ = addGrowing(at_, &record_, [&](char* at) { return jsonz_addLiteral(at, key, literal.c_str()); });
    failed_ = failed_ || at_ == nullptr;
}

void Output::addTextLine(const char* key, const std::string& value) {
    lines_.append(size_t(depth_) * 2, ' ');
    lines_ += key ? std::string(key) + ": " + value : "- " + value;
    lines_ += '\n';
}

void Output::text(const char* key, const std::string& value) {
    if (json_) {
        addJson(key, jsonString(value));
    } else {
        addTextLine(key, value);
    }
}

void Output::number(const char* key, int64_t value) {
    if (json_) {
        at_ = addGrowing(at_, &record_, [&](char* at) { return jsonz_addInt64(at, key, value); });
        failed_ = failed_ || at_ == nullptr;
    } else {
        addTextLine(key, std::to_string(value));
    }
}

void Output::decimal(const char* key, double value, int decimals) {
    char literal[64];
    snprintf(literal, sizeof literal, "%.*f", decimals, value);
    if (json_) {
        addJson(key, literal);
    } else {
        addTextLine(key, literal);
    }
}

void Output::flag(const char* key, bool value) {
    if (json_) {
        addJson(key, value ? "true" : "false");
    } else {
        addTextLine(key, value ? "yes" : "no");
    }
}

void Output::null(const char* key) {
    if (json_) {
        addJson(key, "null");
    } else {
        addTextLine(key, "none");
    }
}

void Output::document(const char* key, const std::string& json) {
    const bool valid = isWholeContainer(json);
    if (json_) {
        addJson(key, valid ? json : jsonString(json));
    } else if (valid) {
        addTextLine(key, prettyJson(json, depth_ * 2));
    } else {
        addTextLine(key, json);
    }
}

void Output::beginObject(const char* key) {
    begin(key, "{}");
}

void Output::beginArray(const char* key) {
    begin(key, "[]");
}

void Output::begin(const char* key, const char* empty) {
    if (json_) {
        addJson(key, empty);
        at_ = at_ ? at_ - 1 : nullptr; // inside the new container, at its closing bracket
    } else if (key) {
        lines_.append(size_t(depth_) * 2, ' ');
        lines_ += std::string(key) + ":\n";
    }
    ++depth_;
}

void Output::end() {
    if (json_) {
        at_ = qverr_closeObject(at_);
    }
    --depth_;
}

void Output::line(const std::string& text) {
    if (!json_) {
        lines_ += text;
        lines_ += '\n';
    }
}

std::string Output::finish() {
    if (!json_) {
        return lines_;
    }
    if (failed_ || !record_.jsonBuffer) {
        return "{\"error\":{\"message\":\"out of memory while writing the output\"}}\n";
    }
    return std::string(record_.jsonBuffer) + "\n";
}

std::string jsonString(const std::string& text) {
    const std::string value(text.c_str()); // the writer's texts end at their first NUL
    std::string quoted(jsonz_escapedLength(value.c_str()) + 2, '"');
    jsonz_writeEscaped(&quoted[1], value.c_str());
    quoted.back() = '"';
    return quoted;
}

std::string prettyJson(const std::string& compact, int indent) {
    std::string out;
    int level = 0;
    bool inString = false;
    auto newline = [&](int depth) {
        out += '\n';
        out.append(size_t(indent + depth * 2), ' ');
    };
    for (size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < compact.size()) {
                out += compact[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        const bool empty = (c == '{' || c == '[') && i + 1 < compact.size() &&
                           (compact[i + 1] == '}' || compact[i + 1] == ']');
        if (c == '"') {
            inString = true;
            out += c;
        } else if ((c == '{' || c == '[') && !empty) {
            out += c;
            newline(++level);
        } else if ((c == '}' || c == ']') && !(i > 0 && (compact[i - 1] == '{' || compact[i - 1] == '['))) {
            newline(--level);
            out += c;
        } else if (c == ',') {
            out += c;
            newline(level);
        } else if (c == ':') {
            out += ": ";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace qvtk
