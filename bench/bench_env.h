#pragma once
// The benchmarks' knobs: numbers from the environment.

#include <cstdlib>

namespace yuesheng::bench {

/// The number in the variable name, or otherwise when it is unset or empty.
inline long envLong(const char* name, long otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : otherwise;
}

} // namespace yuesheng::bench
