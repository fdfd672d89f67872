/*
 * Builds a command's report either as indented text or as one JSON document, the mode being fixed
 * at construction. In JSON mode each call puts a literal at at_, the insertion point in record_'s
 * buffer, and addGrowing enlarges that buffer when the writer finds no room. In text mode the same
 * calls append to lines_, indented by depth_. begin and end move the insertion point into and out
 * of containers and keep depth_ in step. Strings pass through jsonString, while embedded JSON is
 * first tested by StrictJson, which decides whether it goes in as structure or as a string.
 */
#include "output.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "jsonz/writer.h"
#include "qverr/error_data.h"

namespace qvtk {

namespace {

// One writer call, repeated on a grown buffer while the buffer is too small.
template <class Add> char* addGrowing(char* at, qverr_StatusRecord* record, Add add) {
    // A null insertion point skips the loop, so once growth has failed, later additions do
    // nothing.
    while (at) {
        if (char* next = add(at)) {
            return next;
        }
        // The add is retried from the position the growth returns, not from the old one; a null
        // return ends the loop.
        at = qverr_growErrorData(at, record);
    }
    return nullptr;
}

// Length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
size_t utf8Length(const std::string& text, size_t i) {
    // Past the end this gives 0, which is no continuation byte, so a sequence cut short by the end
    // of the text fails without a length check of its own.
    const auto byte = [&](size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    const unsigned lead = byte(0);
    const auto continuation = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
    if (lead < 0x80) {
        return 1;
    }
    // Leads C0 and C1 are left out because they could only encode values below U+0080, which
    // belong in one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned second = byte(1);
        // After E0 a second byte below A0 would be overlong; after ED one from A0 up would be a
        // surrogate (ED A0 80 is U+D800).
        const bool valid = (lead == 0xE0 ? second >= 0xA0 : true) && (lead == 0xED ? second < 0xA0 : true);
        return valid && continuation(1) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned second = byte(1);
        // F0 needs 90 or more to reach U+10000, and F4 90 would already be U+110000.
        const bool valid = (lead == 0xF0 ? second >= 0x90 : true) && (lead == 0xF4 ? second < 0x90 : true);
        return valid && continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8Length(text, i);
        if (length == 0) {
            // Only one byte is skipped, so the scan resumes at the next one: E2 82 followed by 'A'
            // gives two replacements and then the 'A'.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// A recogniser of exactly RFC 8259's grammar: what qvtk embeds in its document must parse
// anywhere, not only in the kit's lenient reader.
class StrictJson {
public:
    explicit StrictJson(const std::string& text) : text_(text) {}

    // One object or array and nothing after it but white space.
    bool wholeContainer() {
        space();
        // A bare scalar such as 12 is refused here, although the RFC allows it as a whole text.
        if (peek() != '{' && peek() != '[') {
            return false;
        }
        if (!value(0)) {
            return false;
        }
        space();
        return at_ == text_.size();
    }

private:
    // Bounds the recursion between value and members, and so the stack used. The outermost
    // container is at depth 0, so 513 nested arrays pass when the innermost is empty, and one more
    // fails.
    static constexpr int maxDepth = 512;

    // The end of the text and a real NUL look alike here. Neither matches a token, and
    // wholeContainer compares at_ with the size, so a trailing NUL is still refused.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) {
            return false;
        }
        ++at_;
        return true;
    }
    void space() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') {
            ++at_;
        }
    }
    bool word(const char* w) {
        for (; *w; ++w) {
            if (!eat(*w)) {
                return false;
            }
        }
        return true;
    }
    bool digits() {
        const size_t start = at_;
        while (isdigit(static_cast<unsigned char>(peek()))) {
            ++at_;
        }
        return at_ > start;
    }
    bool number() {
        eat('-');
        // A leading zero is the whole integer part: in [012] the number ends after 0, and members
        // then fails on the 1.
        if (!eat('0') && (!isdigit(static_cast<unsigned char>(peek())) || !digits())) {
            return false;
        }
        if (eat('.') && !digits()) {
            return false;
        }
        if (eat('e') || eat('E')) {
            if (!eat('+')) {
                eat('-');
            }
            return digits();
        }
        return true;
    }
    bool string() {
        if (!eat('"')) {
            return false;
        }
        while (at_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                ++at_;
                const char e = peek();
                // With a backslash as the last character this steps past the end; e is then NUL,
                // so the string is refused below.
                ++at_;
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k, ++at_) {
                        if (!isxdigit(static_cast<unsigned char>(peek()))) {
                            return false;
                        }
                    }
                } else if (!strchr("\"\\/bfnrt", e) || e == '\0') {
                    // strchr also finds the terminator of its list, hence the separate test for
                    // NUL.
                    return false;
                }
                continue;
            }
            const size_t length = utf8Length(text_, at_);
            if (length == 0) {
                return false;
            }
            at_ += length;
        }
        return false;
    }
    // Called with the opening bracket already eaten. The empty container is accepted only before
    // the first item, so in [1,] the value after the comma fails on the bracket.
    bool members(int depth, char close, bool keyed) {
        space();
        if (eat(close)) {
            return true;
        }
        do {
            space();
            if (keyed) {
                if (!string()) {
                    return false;
                }
                space();
                if (!eat(':')) {
                    return false;
                }
                space();
            }
            if (!value(depth + 1)) {
                return false;
            }
            space();
        } while (eat(','));
        return eat(close);
    }
    bool value(int depth) {
        if (depth > maxDepth) {
            return false;
        }
        switch (peek()) {
        case '{':
            ++at_;
            return members(depth, '}', true);
        case '[':
            ++at_;
            return members(depth, ']', false);
        case '"':
            return string();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        // Any character that starts no other value ends up here and fails in number.
        default:
            return number();
        }
    }

    const std::string& text_;
    size_t at_ = 0;
};

bool isWholeContainer(const std::string& json) {
    return StrictJson(json).wholeContainer();
}

} // namespace

Output::Output(bool json) : json_(json) {
    // In text mode the buffer is not begun and at_ stays null.
    if (json_) {
        at_ = qverr_beginErrorData(&record_, 1024);
        failed_ = at_ == nullptr;
    }
}

void Output::addJson(const char* key, const std::string& literal) {
    at_ = addGrowing(at_, &record_, [&](char* at) { return jsonz_addLiteral(at, key, literal.c_str()); });
    // failed_ is sticky, so a report with one lost member cannot end up looking complete.
    failed_ = failed_ || at_ == nullptr;
}

void Output::addTextLine(const char* key, const std::string& value) {
    lines_.append(size_t(depth_) * 2, ' ');
    // At depth 1, key "offset" and value "12" give "  offset: 12"; without a key the line is "  -
    // 12".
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
    // Both modes share this text, so trailing zeros stay: 2.5 with three decimals is 2.500.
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
        // The indent equals that of the key's line, so the closing bracket lines up under the key.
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

// In JSON mode the container goes in already closed, so the buffer stays balanced while members
// are added. In text mode a container without a key writes no line of its own, but depth_ still
// rises so that end can lower it again.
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

// Needs an open container: a negative depth_ would turn into a huge indent when cast to size_t.
void Output::end() {
    if (json_) {
        at_ = qverr_closeObject(at_);
    }
    --depth_;
}

void Output::endAll() {
    while (depth_ > 0) {
        end();
    }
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
    // The fixed message needs no writer or buffer, so the caller still gets parseable JSON when
    // memory has run out.
    if (failed_ || !record_.jsonBuffer) {
        return "{\"error\":{\"message\":\"out of memory while writing the output\"}}\n";
    }
    return std::string(record_.jsonBuffer) + "\n";
}

std::string jsonString(const std::string& text) {
    // The writer's texts end at their first NUL; a document is UTF-8 whatever a keeper hands over.
    const std::string value = validUtf8(text.c_str());
    // Room for the escaped text and two quotes: "ab" takes 2 + 2 = 4 characters. The fill supplies
    // the opening quote, the writer starts at index 1, and the closing quote is set again after it
    // has run.
    std::string quoted(jsonz_escapedLength(value.c_str()) + 2, '"');
    jsonz_writeEscaped(&quoted[1], value.c_str());
    quoted.back() = '"';
    return quoted;
}

// The first line gets no indent, since it continues the caller's line. With indent 0, {"a":[1]}
// becomes the lines {, then "a": [ at two spaces, 1 at four, ] at two, and }.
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
            // An escape is copied as a pair, so that \" does not end the string and expose its
            // brackets and commas to the layout.
            if (c == '\\' && i + 1 < compact.size()) {
                out += compact[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        // An empty container stays together as {} or []: its opening bracket raises no level, and
        // the closing one, seeing the bracket before it, lowers none.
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
