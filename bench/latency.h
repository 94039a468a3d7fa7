#pragma once
// Latencies of a benchmark's requests as its counters: p50_ms, p99_ms, max_ms, requests.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace yuesheng::bench {

inline void setPercentiles(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double p) {
        return ms[std::min(ms.size() - 1, std::size_t(p * static_cast<double>(ms.size())))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = ms.back();
    state.counters["requests"] = static_cast<double>(ms.size());
}

} // namespace yuesheng::bench
