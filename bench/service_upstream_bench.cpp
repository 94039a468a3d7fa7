// The upstream client's reading of the lyrics database's answers: a usual answer of twenty
// records, the largest answer it takes (2 MiB, most of it lyrics), and 2 MiB of '[' (a
// hostile answer). peak_rss_MiB is the process's peak so far: run one case alone to read
// its own, e.g. --benchmark_filter=Nested.

#include "api/api_json.h"
#include "upstream/upstream.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace {

using namespace yuesheng::service;

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // KiB on Linux
}

std::string answerOf(int records, std::size_t lyricsBytes) {
    std::vector<ApiTrack> tracks;
    for (int i = 1; i <= records; ++i) {
        std::string lyrics;
        while (lyrics.size() < lyricsBytes)
            lyrics += "[00:" + std::to_string(10 + lyrics.size() % 50) + ".00]月亮代表我的心\n";
        tracks.push_back(
            {{i, "月亮代表我的心 " + std::to_string(i), "歌手", "专辑", 233, false, true},
             lyrics,
             lyrics});
    }
    return apiTracksJson(tracks);
}

void read(benchmark::State& state, const std::string& answer, bool expectRecords) {
    for (auto _ : state) {
        std::string why;
        const auto records = parseSearchAnswer(answer, why);
        if (records.has_value() != expectRecords)
            state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
    state.counters["answer_KiB"] = static_cast<double>(answer.size()) / 1024.0;
    state.counters["peak_rss_MiB"] = peakRssMiB();
}

void BM_UsualAnswer(benchmark::State& state) {
    static const std::string answer = answerOf(20, 2 << 10);
    read(state, answer, true);
}
BENCHMARK(BM_UsualAnswer);

void BM_LargestAnswer(benchmark::State& state) {
    // Two copies of the lyrics per record: just within Upstream::maxAnswerBytes.
    static const std::string answer = answerOf(4, Upstream::maxAnswerBytes / 9);
    read(state, answer, true);
}
BENCHMARK(BM_LargestAnswer);

void BM_NestedAnswer(benchmark::State& state) {
    static const std::string answer(Upstream::maxAnswerBytes, '[');
    read(state, answer, false);
}
BENCHMARK(BM_NestedAnswer);

} // namespace

BENCHMARK_MAIN();
