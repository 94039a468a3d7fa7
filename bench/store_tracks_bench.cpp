// Reading a compact store's tracks as the service does: one by id (as /api/get/ID), the
// rows of 1000 candidates in id order (as a search of a common word), and the same
// candidates found again with their forms in the cache all readers share; and the import's
// compression of the tracks' names, at levels compared. Over the store
// that store_bench made (YUESHENG_BENCH_DIR, YUESHENG_DUMP_TRACKS); a store of the older
// form, with its plain tracks table, is read by that table, for comparison.

#include "dump/track_table.h"
#include "store/sqlite_db.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

namespace {

using namespace yuesheng::service;
namespace fs = std::filesystem;

struct Store {
    fs::path file;
    std::int64_t tracks = 0;
    Store() {
        const char* d = std::getenv("YUESHENG_BENCH_DIR");
        const char* n = std::getenv("YUESHENG_DUMP_TRACKS");
        tracks = n && *n ? std::atol(n) : 3000000;
        file = fs::path(d && *d ? d : "/tmp/yuesheng-store-bench") /
               ("store-" + std::to_string(tracks) + ".sqlite");
    }
};

// ids filled with ids drawn from 1 to tracks, ascending, as a search's candidates come.
void drawIds(std::mt19937_64& rng, std::int64_t tracks, std::vector<std::int64_t>& ids) {
    for (std::int64_t& id : ids)
        id = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(tracks)) + 1;
    std::sort(ids.begin(), ids.end());
}

// Reads each id of a batch; the bytes of names read, so that nothing is optimised away.
class Reads {
  public:
    explicit Reads(const fs::path& file) : m_db(file, sqlite::OpenMode::ReadOnly) {
        if (m_db.queryInt("SELECT 1 FROM sqlite_schema WHERE name = 'tracks'"))
            m_plain = m_db.prepare("SELECT name, artist_name, album_name, duration, bits FROM "
                                   "tracks WHERE id = ?1");
        else
            m_table.emplace(m_db, "main", loadTrackDictionary(m_db, "main", 1));
    }

    // In one read transaction, as the service reads.
    std::size_t read(const std::vector<std::int64_t>& ids) {
        m_db.exec("BEGIN");
        const std::size_t bytes = readAll(ids);
        m_db.exec("COMMIT");
        return bytes;
    }

    const char* form() const { return m_table ? "packed" : "plain"; }

  private:
    std::size_t readAll(const std::vector<std::int64_t>& ids) {
        std::size_t bytes = 0;
        if (m_table) {
            m_table->forget();
            for (const std::int64_t id : ids)
                if (const std::optional<TrackView> t = m_table->find(id))
                    bytes += t->name.size() + t->artist.size() + t->album.size();
            return bytes;
        }
        for (const std::int64_t id : ids) {
            const sqlite::Done done(*m_plain);
            if (m_plain->bind(1, id).step())
                bytes += m_plain->columnView(0).size() + m_plain->columnView(1).size() +
                         m_plain->columnView(2).size();
        }
        return bytes;
    }

    sqlite::Database m_db;
    std::optional<sqlite::Statement> m_plain;
    std::optional<TrackTable> m_table;
};

void readBatches(benchmark::State& state, std::size_t batch) {
    const Store store;
    if (!fs::exists(store.file)) {
        state.SkipWithError(("no store " + store.file.string() + ": run store_bench").c_str());
        return;
    }
    Reads reads(store.file);
    std::mt19937_64 rng(11);
    std::vector<std::int64_t> ids(batch);
    for (auto _ : state) {
        state.PauseTiming();
        drawIds(rng, store.tracks, ids);
        state.ResumeTiming();
        benchmark::DoNotOptimize(reads.read(ids));
    }
    state.counters["tracks"] = static_cast<double>(store.tracks);
    state.SetLabel(reads.form());
}

void BM_TrackById(benchmark::State& state) {
    readBatches(state, 1);
}
BENCHMARK(BM_TrackById)->Unit(benchmark::kMicrosecond);

void BM_TracksOf1000Candidates(benchmark::State& state) {
    readBatches(state, 1000);
}
BENCHMARK(BM_TracksOf1000Candidates)->Unit(benchmark::kMillisecond);

// The same 1000 candidates each time (as the searches of a common word read them), their
// forms compared, through the cache of parsed blocks that all readers share: each thread a
// reader of its own, as the service's are.
void BM_FormsOf1000CandidatesFoundAgain(benchmark::State& state) {
    const Store store;
    static const bool packed = [&] {
        if (!fs::exists(store.file))
            return false;
        sqlite::Database db(store.file, sqlite::OpenMode::ReadOnly);
        return db.queryInt("SELECT 1 FROM sqlite_schema WHERE name = 'track_blocks'").has_value();
    }();
    if (!packed) {
        state.SkipWithError(("no packed store " + store.file.string()).c_str());
        return;
    }
    static const auto cache = std::make_shared<TrackBlockCache>(64 << 20);
    sqlite::Database db(store.file, sqlite::OpenMode::ReadOnly);
    db.setBusyTimeout(std::chrono::seconds(5)); // the threads open it at once
    TrackTable table(db, "main", loadTrackDictionary(db, "main", 1), cache);
    std::mt19937_64 rng(13);
    std::vector<std::int64_t> ids(1000);
    for (std::int64_t& id : ids)
        id = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(store.tracks)) + 1;
    std::sort(ids.begin(), ids.end());
    std::size_t bytes = 0;
    for (auto _ : state) {
        db.exec("BEGIN");
        table.forget();
        table.each(ids,
                   [&](const std::shared_ptr<const TrackBlockCache::Block>& block, std::size_t at) {
                       const TrackForms& f = block->forms(at);
                       bytes += f.foldedTitle().size() + f.foldedSinger().size() +
                                block->foldedAlbum(at).size();
                       return true;
                   });
        db.exec("COMMIT");
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["tracks"] =
        benchmark::Counter(static_cast<double>(store.tracks), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FormsOf1000CandidatesFoundAgain)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

// Fresh candidates each time (as the page's and title searches mostly find them): each
// block read, parsed and its tracks' forms made, through a cache as the service's.
void BM_FormsOf1000ColdCandidates(benchmark::State& state) {
    const Store store;
    if (!fs::exists(store.file)) {
        state.SkipWithError(("no store " + store.file.string() + ": run store_bench").c_str());
        return;
    }
    sqlite::Database db(store.file, sqlite::OpenMode::ReadOnly);
    if (!db.queryInt("SELECT 1 FROM sqlite_schema WHERE name = 'track_blocks'")) {
        state.SkipWithError(("no packed store " + store.file.string()).c_str());
        return;
    }
    const auto cache = std::make_shared<TrackBlockCache>(64 << 20);
    TrackTable table(db, "main", loadTrackDictionary(db, "main", 1), cache);
    std::mt19937_64 rng(17);
    std::vector<std::int64_t> ids(1000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        drawIds(rng, store.tracks, ids);
        state.ResumeTiming();
        db.exec("BEGIN");
        table.forget();
        table.each(ids,
                   [&](const std::shared_ptr<const TrackBlockCache::Block>& block, std::size_t at) {
                       const TrackForms& f = block->forms(at);
                       bytes += f.foldedTitle().size() + f.foldedSinger().size();
                       return true;
                   });
        db.exec("COMMIT");
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["tracks"] = static_cast<double>(store.tracks);
}
BENCHMARK(BM_FormsOf1000ColdCandidates)->Unit(benchmark::kMillisecond);

} // namespace

// The import's packing of the names of a block of tracks, compressed against the names'
// dictionary at a level and with zstd's search in place of its own (each 0: the level's),
// over the track blocks of the store; bytes_per_track: what the blocks keep.
void BM_CompressTrackTexts(benchmark::State& state) {
    const Store store;
    if (!fs::exists(store.file)) {
        state.SkipWithError(("no store " + store.file.string() + ": run store_bench").c_str());
        return;
    }
    sqlite::Database db(store.file, sqlite::OpenMode::ReadOnly);
    const auto dictionary = loadTrackDictionary(db)->zstd;
    ZstdDecompressor d(dictionary, ZstdFrames::Bare);
    std::vector<std::string> contents;
    std::size_t tracks = 0, bytes = 0;
    sqlite::Statement read = db.prepare("SELECT tracks, data FROM track_blocks");
    std::string content, texts;
    while (read.step()) {
        readStoredTracks(d, read.columnView(1), content, texts);
        tracks += static_cast<std::size_t>(read.columnInt(0));
        bytes += content.size();
        contents.push_back(content);
    }
    const auto arg = [&](int i) { return static_cast<unsigned>(state.range(i)); };
    ZstdSearch search;
    search.strategy = arg(1);
    search.searchLog = arg(2);
    search.minMatch = arg(3);
    search.targetLength = arg(4);
    ZstdCompressor c(std::make_shared<ZstdDictionary>(
                         dictionary->bytes(), static_cast<int>(state.range(0)), 4096, search),
                     subBlockBytes, ZstdFrames::Bare);
    std::size_t kept = 0;
    for (auto _ : state) {
        kept = 0;
        for (const std::string& t : contents)
            kept += storedTracks(c, t).size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["bytes_per_track"] = static_cast<double>(kept) / static_cast<double>(tracks);
}
BENCHMARK(BM_CompressTrackTexts)
    ->ArgNames({"level", "strategy", "search", "min", "target"})
    ->Args({19, 0, 0, 0, 0}) // the import's
    ->Args({16, 0, 0, 0, 0})
    ->Args({12, 0, 0, 0, 0})
    ->Args({12, 0, 4, 0, 0})
    ->Args({12, 0, 10, 0, 0})
    ->Args({11, 0, 0, 0, 0})
    ->Args({10, 0, 0, 0, 0})
    ->Args({9, 0, 0, 0, 0})
    ->Args({8, 0, 0, 0, 0})
    ->Args({7, 0, 0, 0, 0})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
