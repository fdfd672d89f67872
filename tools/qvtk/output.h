// What a command reports, written either as indented "key: value" lines or as one JSON document
// built with the kit's JSON writer. Commands describe their result once; the mode picks the form.
#ifndef QVTK_OUTPUT_H
#define QVTK_OUTPUT_H

#include <stdint.h>

#include <string>

#include "qverr/scoped_status.h"

namespace qvtk {

class Output {
public:
    explicit Output(bool json);

    bool json() const { return json_; }

    // A member of the current object (key) or an element of the current array (null key).
    void text(const char* key, const std::string& value);
    void number(const char* key, int64_t value);
    // A number with a fixed count of decimals ("99897.4").
    void decimal(const char* key, double value, int decimals);
    void flag(const char* key, bool value);
    // JSON text taken as it stands when it parses as one object or array; otherwise it is written
    // as a string. The text form is pretty-printed.
    void document(const char* key, const std::string& json);
    void null(const char* key);

    void beginObject(const char* key);
    void beginArray(const char* key);
    void end();
    // Ends every open object and array, back at the document's top level.
    void endAll();

    // A line of the text form only; ignored in JSON mode.
    void line(const std::string& text);

    // The finished text: the JSON document with a newline, or the lines.
    std::string finish();

private:
    void begin(const char* key, const char* empty);
    void addJson(const char* key, const std::string& literal);
    void addTextLine(const char* key, const std::string& value);

    bool json_;
    int depth_ = 0;
    bool failed_ = false;
    std::string lines_;
    qverr::LocalStatus record_; // the JSON document's growable buffer
    char* at_ = nullptr;        // the writer's insertion point
};

// Compact JSON indented by two spaces per level, one member per line.
std::string prettyJson(const std::string& compact, int indent);

// JSON string literal of text, escaped as the writer escapes it.
std::string jsonString(const std::string& text);

} // namespace qvtk

#endif
