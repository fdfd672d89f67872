// Checks of the randomised tests that return the first violated condition as a text (empty when
// all hold), so that a loop over many cases can stop at the first failing one and name it.
#ifndef QVTEST_PROBLEM_H
#define QVTEST_PROBLEM_H

#include <string>

#define REQUIRE(condition)                                                                                   \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            return std::string(#condition) + " (line " + std::to_string(__LINE__) + ")";                     \
        }                                                                                                    \
    } while (0)
#define PROPAGATE(check)                                                                                     \
    do {                                                                                                     \
        std::string problem_ = (check);                                                                      \
        if (!problem_.empty()) {                                                                             \
            return problem_;                                                                                 \
        }                                                                                                    \
    } while (0)

#endif
