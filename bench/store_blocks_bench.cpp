// What the lyrics step of the import spends on one block, on blocks of a store made before:
// compressing it against the dictionary at the import's level, decompressing it again (the
// import's check), and making its entries from the texts (lyrics_forms.h). Per thread: the
// step runs these on as many threads as it has.
//
//   YUESHENG_STORE   the store (default /tmp/yuesheng-store-bench/store-3000000.sqlite)
//   YUESHENG_BLOCKS  blocks read from it, spread over it (default 2000)
//
//   YUESHENG_STORE=/tmp/x/store-300000.sqlite build/bench/store_blocks_bench

#include "dump/block_pipeline.h"
#include "dump/block_reader.h"
#include "dump/lyrics_forms.h"
#include "dump/store_file.h"
#include "dump/zstd_codec.h"
#include "store/sqlite_db.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

namespace {

using namespace yuesheng::service;

// Entry i of frames, contents and texts is the same block in three states: as stored,
// decompressed, and split into lyrics by id. The benchmarks take them const, so each starts from
// the same input.
struct Blocks {
    std::vector<std::string> frames, contents;
    std::vector<std::vector<std::pair<std::int64_t, TrackLyrics>>> texts;
    std::string dictionary;
    std::size_t bytes = 0, tracks = 0;

    Blocks() {
        const char* s = std::getenv("YUESHENG_STORE");
        const std::filesystem::path store =
            s && *s ? s : "/tmp/yuesheng-store-bench/store-3000000.sqlite";
        const char* n = std::getenv("YUESHENG_BLOCKS");
        const std::int64_t wanted = n && *n ? std::atoll(n) : 2000;
        sqlite::Database db(store, sqlite::OpenMode::ReadOnly);
        const std::int64_t all = db.queryInt("SELECT count(*) FROM blocks").value_or(0);
        // The raw bytes are kept beside the loaded dictionary because BM_Compress has to prepare
        // them anew for each level.
        sqlite::Statement dict = db.prepare("SELECT data FROM dictionary WHERE id = 1");
        if (dict.step())
            dictionary = dict.columnText(0);
        ZstdDecompressor d(loadDictionary(db));
        sqlite::Statement read = db.prepare("SELECT data FROM blocks WHERE id % ?1 = 0");
        // Takes every k-th id: 30,000 blocks with 2000 wanted give k = 15. The division rounds
        // down, so 5000 blocks give k = 2 and 2500 matches, which the loop cuts off at 2000. The
        // outer max keeps k at 1 for a store with fewer blocks than wanted; id % 0 is NULL in
        // SQLite and would match no row.
        read.bind(1, std::max<std::int64_t>(1, all / std::max<std::int64_t>(wanted, 1)));
        while (read.step() && static_cast<std::int64_t>(frames.size()) < wanted) {
            // Copied into a string of its own, as SQLite's column bytes do not outlive the next
            // step.
            frames.emplace_back(read.columnView(0));
            std::string content;
            d.decompress(frames.back(), content, maxBlockBytes);
            auto& t = texts.emplace_back();
            // The ids are read from this same content, which is what lets findEntry's result be
            // dereferenced without a test.
            for (const std::int64_t id : entryIds(content))
                t.emplace_back(id, *findEntry(content, id));
            // Counted before content is moved from below.
            bytes += content.size();
            tracks += t.size();
            contents.push_back(std::move(content));
        }
        std::cerr << frames.size() << " blocks of " << store << ", " << bytes / frames.size()
                  << " bytes and " << tracks / frames.size() << " tracks each\n";
    }
};

// Loaded at the first call, which each benchmark makes ahead of its timed loop, so reading the
// store is not measured.
Blocks& blocks() {
    static Blocks b;
    return b;
}

// To be called after the timed loop, when iterations() is final. One iteration goes through all
// blocks, so 10 iterations over 200,000 tracks count as 2,000,000. Bytes are those of the
// decompressed contents in all three benchmarks, which keeps their rates comparable.
void counters(benchmark::State& state) {
    const Blocks& b = blocks();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.bytes));
    state.counters["tracks_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * b.tracks), benchmark::Counter::kIsRate);
}

// Levels and zstd's search in place of theirs (each 0: the level's own), as the import's
// ImportOptions::search gives them, the dictionary's tables attached or copied for each
// frame; bytes_per_track: what the blocks keep.
void BM_Compress(benchmark::State& state) {
    const Blocks& b = blocks();
    const auto arg = [&](int i) { return static_cast<unsigned>(state.range(i)); };
    const ZstdSearch search{arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7) != 0};
    ZstdCompressor c(std::make_shared<ZstdDictionary>(b.dictionary,
                                                      static_cast<int>(state.range(0)), 0, search));
    std::size_t kept = 0;
    for (auto _ : state) {
        kept = 0;
        for (const std::string& content : b.contents)
            kept += c.compress(content).size();
    }
    counters(state);
    state.counters["bytes_per_track"] = static_cast<double>(kept) / static_cast<double>(b.tracks);
}
BENCHMARK(BM_Compress)
    ->ArgNames({"level", "strategy", "hash", "chain", "search", "min", "target", "attach"})
    ->Args({6, 0, 0, 0, 0, 0, 0, 0})
    ->Args({6, 3, 0, 0, 1, 5, 0, 0}) // the import's before
    ->Args({6, 3, 0, 0, 1, 5, 0, 1})
    ->Args({6, 3, 0, 0, 1, 6, 0, 1})
    ->Args({6, 2, 16, 16, 0, 5, 0, 0})
    ->Args({6, 2, 16, 16, 0, 5, 0, 1})
    ->Args({6, 2, 17, 17, 0, 5, 0, 0})
    ->Args({6, 2, 17, 17, 0, 5, 0, 1}) // the import's
    ->Args({6, 2, 18, 17, 0, 5, 0, 1})
    ->Args({6, 2, 17, 17, 0, 6, 0, 1})
    ->Args({6, 1, 17, 0, 0, 5, 1, 1})
    ->Args({3, 0, 0, 0, 0, 0, 0, 0})
    ->Args({1, 0, 0, 0, 0, 0, 0, 0})
    ->Unit(benchmark::kMillisecond);

// The import's own check (block_pipeline.h), into room kept from block to block.
void BM_DecompressCheck(benchmark::State& state) {
    const Blocks& b = blocks();
    ZstdDecompressor d(std::make_shared<ZstdDictionary>(b.dictionary, 6));
    std::string room;
    for (auto _ : state)
        for (std::size_t i = 0; i < b.frames.size(); ++i)
            benchmark::DoNotOptimize(decompressesTo(d, b.frames[i], b.contents[i], room));
    counters(state);
}
BENCHMARK(BM_DecompressCheck)->Unit(benchmark::kMillisecond);

void BM_MakeEntries(benchmark::State& state) {
    const Blocks& b = blocks();
    std::string entries;
    for (auto _ : state)
        for (const auto& block : b.texts) {
            // appendEntry adds to the end, so without this each block would pile up on the ones
            // before.
            entries.clear();
            for (const auto& [id, lyrics] : block)
                appendEntry(entries, id, lyrics, LyricsForms::Ours);
            benchmark::DoNotOptimize(entries.data());
        }
    counters(state);
}
BENCHMARK(BM_MakeEntries)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
