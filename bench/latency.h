#pragma once
// Latencies of a benchmark's requests as its counters: p50_ms, p99_ms, max_ms, requests.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace yuesheng::bench {

/// The value at fraction p (0 to 1) of sorted; 0 when it is empty.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1,
                           std::size_t(p * static_cast<double>(sorted.size())))];
}

inline void setPercentiles(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = ms.back();
    state.counters["requests"] = static_cast<double>(ms.size());
}

} // namespace yuesheng::bench
