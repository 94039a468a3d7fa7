// yuesheng-service over a stand-in dump of the public lyrics database, with no folder and
// no upstream: the build of its index, then the search page, /api/search and /api/get over
// HTTP at one and at 50 clients, and the answers a second with 16 requests in flight; and
// the folding of matching alone, per track indexed and per query.
// Latency percentiles are counters in milliseconds; rss_mb is the process's resident set.
//
//   YUESHENG_DUMP_TRACKS  tracks of the dump (default 3000000)
//   YUESHENG_BENCH_DIR    where the dump is made once and kept (default
//                         /tmp/yuesheng-dump-bench); the index is built anew in it each run
//                         unless YUESHENG_BENCH_KEEP_INDEX is set
//
//   YUESHENG_DUMP_TRACKS=300000 build/bench/dump_bench

#include "bench_env.h"
#include "dump/dump_index.h"
#include "dump/dump_store.h"
#include "http_clients.h"
#include "latency.h"
#include "pages/lyric_pages.h"
#include "service/lyric_service.h"
#include "store/sqlite_db.h"
#include "support/percent_encoded.h"
#include "support/scoped_env.h"
#include "support/stand_in_dump.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

namespace {

using namespace yuesheng::service;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using yuesheng::bench::envLong;

std::string encoded(const std::string& s) {
    return yuesheng::test::percentEncoded(s);
}

double rssMb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::atof(line.c_str() + 6) / 1024;
    return 0;
}

struct Targets {
    std::vector<std::string> page, apiSearch, apiGet;
    std::vector<std::string> queries; ///< the texts of page and apiSearch
};

// The dump, the service on 127.0.0.1 once its index is built, and the requests to ask.
struct Bench {
    fs::path dir, dump;
    std::optional<yuesheng::test::ScopedEnv> cacheHome; // the service's index goes in dir
    long tracks = 0;
    double buildSeconds = 0;
    std::unique_ptr<LyricService> service;
    std::unique_ptr<http::HttpServer> server;
    int port = 0;
    Targets targets;

    Bench() {
        tracks = envLong("YUESHENG_DUMP_TRACKS", 3000000);
        const char* d = std::getenv("YUESHENG_BENCH_DIR");
        dir = d && *d ? fs::path(d) : fs::path("/tmp/yuesheng-dump-bench");
        fs::create_directories(dir);
        dump = dir / ("dump-" + std::to_string(tracks) + ".sqlite");
        if (!fs::exists(dump)) {
            std::cerr << "making " << dump << " (once)\n";
            yuesheng::test::makeStandInDump(dump, tracks);
        }
        const fs::path cache = dir / "cache";
        if (!std::getenv("YUESHENG_BENCH_KEEP_INDEX"))
            fs::remove_all(cache);
        fs::create_directories(cache / "folder");
        cacheHome.emplace("XDG_CACHE_HOME", cache.string());

        ServiceOptions options;
        options.folder = cache / "folder";
        options.upstream.reset();
        options.database = dump;
        const auto start = Clock::now();
        service = std::make_unique<LyricService>(options);
        if (!service->dump()->waitUntilIndexed(std::chrono::hours(2)))
            throw std::runtime_error("the index took over two hours");
        buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::error_code ec;
        const fs::path index = dumpIndexPath(dump, std::nullopt);
        std::cerr << "index " << index << ": " << fs::file_size(index, ec) / 1e6 << " MB, "
                  << static_cast<double>(fs::file_size(index, ec)) / tracks
                  << " bytes a track, built in " << buildSeconds << " s\n";
        http::Routes routes;
        service->addRoutes(routes);
        server = std::make_unique<http::HttpServer>(std::move(routes), serverSettings(options));
        port = server->listen("127.0.0.1", 0);
        targets = makeTargets();
    }
    ~Bench() { server.reset(); }

    // Queries of the kinds the goals name, from the dump's own tracks.
    Targets makeTargets() const {
        sqlite::Database db(dump, sqlite::OpenMode::ReadOnlyImmutable);
        sqlite::Statement pick =
            db.prepare("SELECT name, artist_name FROM tracks WHERE id = ?1 AND name <> ''");
        std::mt19937 rng(7);
        Targets t;
        const std::vector<std::string> fixed = {"love",    "moon river", "爱",      "月光",
                                                "永远 王", "zzqx",       "night 李"};
        for (int i = 0; i < 200; ++i) {
            pick.bind(1, static_cast<std::int64_t>(rng() % tracks + 1));
            if (!pick.step()) {
                pick.reset();
                continue;
            }
            const std::string title = pick.columnText(0), singer = pick.columnText(1);
            pick.reset();
            const std::string q = i % 2 ? fixed[std::size_t(i / 2) % fixed.size()]
                                        : (i % 4 ? title : title + " " + singer);
            t.queries.push_back(q);
            t.page.push_back(searchHref(q));
            t.apiSearch.push_back("/api/search?q=" + encoded(q));
            t.apiGet.push_back("/api/get?track_name=" + encoded(title) +
                               "&artist_name=" + encoded(singer));
        }
        return t;
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void setPercentiles(benchmark::State& state, std::vector<double> ms) {
    yuesheng::bench::setPercentiles(state, std::move(ms));
    state.counters["rss_mb"] = rssMb();
}

const std::vector<std::string>& targetsOf(int kind) {
    const Targets& t = bench().targets;
    return kind == 0 ? t.page : kind == 1 ? t.apiSearch : t.apiGet;
}

void BM_IndexBuild(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(bench().port);
    state.counters["build_s"] = bench().buildSeconds;
    state.counters["tracks"] = static_cast<double>(bench().tracks);
    state.counters["rss_mb"] = rssMb();
}
BENCHMARK(BM_IndexBuild)->Iterations(1);

// The store alone, without HTTP or a page: one query kind per run.
void BM_StoreSearch(benchmark::State& state) {
    static const std::vector<std::string> queries = {"love",    "moon river", "爱", "月光",
                                                     "永远 王", "zzqx",       "o"};
    const std::string& q = queries[std::size_t(state.range(0))];
    DumpStore& store = *bench().service->dump();
    std::vector<double> ms;
    std::size_t found = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        found = store.search(Query(q), 100).size();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    setPercentiles(state, std::move(ms));
    state.counters["found"] = static_cast<double>(found);
    state.SetLabel(q);
}
BENCHMARK(BM_StoreSearch)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// The folding of matching alone, one text a run: 0, a track's title and singer as the
// index build folds them (10,000 of the dump's); 1, a query as a search folds it.
void BM_Fold(benchmark::State& state) {
    static const std::vector<std::pair<std::string, std::string>> songs = [] {
        sqlite::Database db(bench().dump, sqlite::OpenMode::ReadOnlyImmutable);
        sqlite::Statement read =
            db.prepare("SELECT name, artist_name FROM tracks ORDER BY id LIMIT 10000");
        std::vector<std::pair<std::string, std::string>> all;
        while (read.step())
            all.emplace_back(read.columnText(0), read.columnText(1));
        return all;
    }();
    const std::vector<std::string>& queries = bench().targets.queries;
    std::size_t i = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            const auto& [title, singer] = songs[i++ % songs.size()];
            benchmark::DoNotOptimize(foldedText(title));
            benchmark::DoNotOptimize(foldedText(singer));
        } else {
            benchmark::DoNotOptimize(foldedText(queries[i++ % queries.size()]));
        }
    }
    state.SetLabel(state.range(0) == 0 ? "per track" : "per query");
}
BENCHMARK(BM_Fold)->Arg(0)->Arg(1);

// `clients` connections, each asking `perClient` requests back to back; kind: 0 the
// search page, 1 /api/search, 2 /api/get.
void BM_Clients(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    const int perClient = std::max(50, 3000 / clients);
    const std::vector<std::string>& targets = targetsOf(kind);
    for (auto _ : state) {
        yuesheng::bench::ClientsRun run =
            yuesheng::bench::runClients(bench().port, targets, clients, perClient,
                                        [](int status) { return status == 200 || status == 404; });
        setPercentiles(state, std::move(run.ms));
        state.counters["errors"] = run.errors;
        state.counters["answers_per_s"] = run.answersPerSecond;
    }
}
BENCHMARK(BM_Clients)
    ->ArgNames({"kind", "clients"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 50})
    ->Args({1, 50})
    ->Args({2, 50})
    ->Args({0, 16})
    ->Args({1, 16})
    ->Args({2, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
