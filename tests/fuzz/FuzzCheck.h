#pragma once
// Property checks inside fuzz targets: a broken property aborts with the
// condition and its place, so the fuzzer keeps the input as a crash and the
// replay test fails on it. Unlike assert(), never compiled out.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);                      \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)
