// The decoding of posting rows (posting_codec.h) as a search reads them: rows of about
// postingBytes, of lists as dense as the index's, in nanoseconds an id.
//   build/bench/store_postings_bench

#include "dump/dump_postings.h"
#include "dump/posting_codec.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace yuesheng::service;

// Rows of a list holding each of 3,000,000 ids with the chance 1/everyNth.
std::vector<std::string> rowsOf(int everyNth) {
    std::mt19937_64 random(everyNth);
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= 3000000; ++id)
        if (random() % static_cast<std::uint64_t>(everyNth) == 0)
            ids.push_back(id);
    const int k = riceParameter(static_cast<double>(everyNth));
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < ids.size();) {
        std::size_t n = 64;
        const auto chunk = [&](std::size_t count) {
            const auto end =
                ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + count));
            return encodeIds(std::vector(ids.begin() + static_cast<std::ptrdiff_t>(at), end), k);
        };
        while (at + n < ids.size() && chunk(n + 64).size() + 16 <= postingBytes)
            n += 64;
        rows.push_back(chunk(n));
        at += n;
    }
    return rows;
}

void BM_DecodeRows(benchmark::State& state) {
    const std::vector<std::string> rows = rowsOf(static_cast<int>(state.range(0)));
    std::vector<std::int64_t> ids;
    std::int64_t decoded = 0;
    for (auto _ : state)
        for (const std::string& row : rows) {
            decodeInto(row, ids);
            decoded += static_cast<std::int64_t>(ids.size());
            benchmark::DoNotOptimize(ids.data());
        }
    state.counters["ns_per_id"] = benchmark::Counter(
        static_cast<double>(decoded), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeRows)->ArgName("every")->Arg(2)->Arg(8)->Arg(64)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
