// The raise sites of a source file of this tree, and the line that the compiler gives each of
// them, found by their tokens: a reformat that moves a statement across lines moves the expected
// line with it, so the "line" of error data is checked against where __LINE__ really stands.
#ifndef QVTEST_RAISE_SITES_H
#define QVTEST_RAISE_SITES_H

#include <ctype.h>
#include <stddef.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

struct RaiseSite {
    int line;              // the value of __LINE__ at the site
    std::string statement; // the statement that holds the site with the heads of the blocks it
                           // opens in (an if and its condition, say), white space collapsed
};

namespace detail {

// The text of a source file with comments and preprocessor directives blanked out (line breaks
// kept) and a mask of the bytes that belong to string and character literals.
struct CleanSource {
    std::string text;
    std::vector<bool> literal;
};

inline CleanSource cleanSource(const std::string& source) {
    CleanSource clean{source, std::vector<bool>(source.size(), false)};
    std::string& t = clean.text;
    const auto blank = [&](size_t from, size_t to) {
        for (size_t i = from; i < to && i < t.size(); ++i) {
            if (t[i] != '\n') {
                t[i] = ' ';
            }
        }
    };
    bool lineStart = true;
    for (size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (lineStart && c == '#') {
            // A directive, with its continuation lines: a macro definition is no site.
            size_t end = i;
            while (end < t.size() && (t[end] != '\n' || (end > 0 && t[end - 1] == '\\'))) {
                ++end;
            }
            blank(i, end);
            i = end;
            continue;
        }
        if (c == '\n') {
            lineStart = true;
            ++i;
            continue;
        }
        if (!isspace(static_cast<unsigned char>(c))) {
            lineStart = false;
        }
        if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
            const size_t end = t.find('\n', i);
            blank(i, end == std::string::npos ? t.size() : end);
            i = end == std::string::npos ? t.size() : end;
        } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
            const size_t end = t.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? t.size() : end + 2;
            blank(i, stop);
            i = stop;
        } else if (c == '"' || c == '\'') {
            size_t end = i + 1;
            while (end < t.size() && t[end] != c && t[end] != '\n') {
                end += t[end] == '\\' ? 2 : 1;
            }
            for (size_t k = i; k <= end && k < t.size(); ++k) {
                clean.literal[k] = true;
            }
            i = end + 1;
        } else {
            ++i;
        }
    }
    return clean;
}

// True when the site's statement holds every text of marks.
inline bool holdsAll(const RaiseSite& site, const std::vector<std::string>& marks) {
    for (const std::string& mark : marks) {
        if (site.statement.find(mark) == std::string::npos) {
            return false;
        }
    }
    return true;
}

inline bool isIdentifierByte(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

inline bool endsStatement(const CleanSource& clean, size_t i, bool withBlockOpen) {
    const char c = clean.text[i];
    return !clean.literal[i] && (c == ';' || c == '}' || (withBlockOpen && c == '{'));
}

} // namespace detail

// Every site of `path` (relative to the source tree) at which a __LINE__ token stands, and every
// invocation of `macro` (a raise macro whose definition takes __LINE__; none when empty).
inline std::vector<RaiseSite> raiseSites(const std::string& path, const std::string& macro = "") {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + path);
    std::stringstream source;
    source << in.rdbuf();
    const detail::CleanSource clean = detail::cleanSource(source.str());
    const std::string& t = clean.text;
    std::vector<RaiseSite> sites;
    int line = 1;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\n') {
            ++line;
            continue;
        }
        if (clean.literal[i] || !detail::isIdentifierByte(t[i]) ||
            (i > 0 && detail::isIdentifierByte(t[i - 1]))) {
            continue;
        }
        size_t end = i;
        while (end < t.size() && detail::isIdentifierByte(t[end])) {
            ++end;
        }
        const std::string word = t.substr(i, end - i);
        if (word == "__LINE__" || (!macro.empty() && word == macro)) {
            size_t from = i;
            while (from > 0 && !detail::endsStatement(clean, from - 1, false)) {
                --from;
            }
            size_t to = i;
            while (to < t.size() && !detail::endsStatement(clean, to, true)) {
                ++to;
            }
            std::string statement;
            for (size_t k = from; k < to; ++k) {
                const bool space = isspace(static_cast<unsigned char>(t[k])) && !clean.literal[k];
                if (!space) {
                    statement += t[k];
                } else if (!statement.empty() && statement.back() != ' ') {
                    statement += ' ';
                }
            }
            sites.push_back({line, statement});
        }
        i = end - 1;
    }
    return sites;
}

// The site at `line` of `path` whose statement holds every text of `marks`; an empty statement
// when there is none.
inline RaiseSite raiseSiteAt(const std::string& path, int line, const std::vector<std::string>& marks,
                             const std::string& macro = "") {
    for (const RaiseSite& site : raiseSites(path, macro)) {
        if (site.line == line && detail::holdsAll(site, marks)) {
            return site;
        }
    }
    return {line, std::string()};
}

// The line of the one site of `path` whose statement holds every text of `marks`; 0 when no site
// or more than one holds them.
inline int markedSiteLine(const std::string& path, const std::vector<std::string>& marks,
                          const std::string& macro = "") {
    int found = 0;
    int count = 0;
    for (const RaiseSite& site : raiseSites(path, macro)) {
        if (detail::holdsAll(site, marks)) {
            found = site.line;
            ++count;
        }
    }
    return count == 1 ? found : 0;
}

} // namespace qvtest

#endif
