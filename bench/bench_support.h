// What the benchmarks share: their sizes from the environment, a clock, and
// the best of a few rounds of one measurement.
#pragma once

#include <windows.h>

#include <cstdlib>

inline DWORD Setting(const char* name, DWORD fallback) {
    const char* text = std::getenv(name);
    return text && *text ? static_cast<DWORD>(std::strtoul(text, nullptr, 10)) : fallback;
}

// Seconds, from the performance counter.
inline double Now() {
    static const LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The shortest time, in seconds, of `rounds` runs of `f`.
template <class F> double Best(int rounds, F&& f) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const double start = Now();
        f();
        const double elapsed = Now() - start;
        if (elapsed < best) best = elapsed;
    }
    return best;
}
