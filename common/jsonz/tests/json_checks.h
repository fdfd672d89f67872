// Invariant checks of the JSON reader and writer, shared by the randomised tests and the fuzz
// targets. Each check returns the first violated condition, or an empty text.
#ifndef JSONZ_TESTS_JSON_CHECKS_H
#define JSONZ_TESTS_JSON_CHECKS_H

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_random.h"

namespace jsonztest {

// A NUL-terminated text in a heap block of exactly its size: reading past the NUL is a heap
// overflow for the sanitizer. The text may hold NUL bytes; it ends at the first one.
class ExactText {
public:
    explicit ExactText(const std::string& s) : bytes_(s.size() + 1) {
        memcpy(bytes_.data(), s.data(), s.size());
        bytes_[s.size()] = '\0';
    }
    const char* begin() const { return bytes_.data(); }
    const char* end() const { return bytes_.data() + strlen(bytes_.data()); }
    size_t size() const { return size_t(end() - begin()); }

private:
    std::vector<char> bytes_;
};

bool isWhiteSpace(char c);
const char* skipWhiteSpace(const char* p);

// jsonz_unescape into a buffer of exactly length + 1 bytes, from an unterminated copy of the raw
// bytes, against a reference decoder; `decoded` (optional) receives the expected result.
std::string checkUnescape(const char* raw, size_t length, std::string* decoded);

// Every accessor at `at` (a text ending at textEnd): the parsed kind decides between the value
// and the default, and the end positions agree with the parse.
std::string checkAccessors(const char* at, const char* textEnd);

// Everything the reader offers on one text: whole-document parse against the container end,
// member lookup against a plain walk, the accessors and unescaping, at the start and at positions
// chosen by rng.
std::string checkReader(const std::string& input, qvtest::Rng& rng);

// One chain of writer insertions chosen by rng on a small buffer: refused insertions leave the
// buffer byte-identical, accepted ones write exactly the expected member, the text stays valid.
std::string runWriterChain(qvtest::Rng& rng);

} // namespace jsonztest

#endif
