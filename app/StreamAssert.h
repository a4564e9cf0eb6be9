#pragma once

#include <cstdio>
#include <cstdlib>

// Invariants of the capture and stream pipeline. A broken one is a
// programming error: the program stops with the condition's text, in every
// build type.
#define STREAM_ASSERT(condition, text)                                        \
    do {                                                                      \
        if (!(condition)) {                                                   \
            std::fprintf(stderr, "Assertion failed: %s (%s:%d)\n", text,      \
                         __FILE__, __LINE__);                                 \
            std::fflush(stderr);                                              \
            std::abort();                                                     \
        }                                                                     \
    } while (0)
