// The compact store over a stand-in dump: its import (time, rate projected to the whole
// database, peak memory), its size per part in bytes a track in our forms and in the forms
// other servers of the dump use (tagged), then, served from the store alone (the dump moved
// away), /api/get, /api/search and the search page at 1 client and at 16 in flight beside
// a bare Boost.Beast server over the same store (floor_server.h), and last an update of
// 10,000 changed tracks while it answers.
//
//   YUESHENG_DUMP_TRACKS        tracks of the stand-in (default 3000000)
//   YUESHENG_BENCH_DIR          where the dump is made once and kept, with the stores
//                               (default /tmp/yuesheng-store-bench)
//   YUESHENG_BENCH_KEEP_STORE   serve the stores of an earlier run, no import
//   YUESHENG_BENCH_OURS_ONLY    import in our forms only, not also in the tagged ones
//   YUESHENG_IMPORT_CORES       cores (and threads) the import is pinned to (default 4, 0: not
//                               pinned, 4 threads on all cores)
//
//   YUESHENG_DUMP_TRACKS=300000 build/bench/store_bench

#include "bench_env.h"
#include "dump/store_import.h"
#include "dump/store_update.h"
#include "floor_server.h"
#include "http_clients.h"
#include "latency.h"
#include "service/lyric_service.h"
#include "store/sqlite_db.h"
#include "store_targets.h"
#include "support/stand_in_dump.h"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace yuesheng::service;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double wholeDatabase = 35e6; // tracks the import's rate is projected to

using yuesheng::bench::envLong;

struct ImportRun {
    double seconds = 0, peakMb = 0, cpuSeconds = 0;
    int cores = 0; // the import was pinned to; 0 when not
    std::map<std::string, double> stepSeconds; // from the import's "STEP took S s" lines
};

// The first `cores` of the cores this process may run on, or none when it has fewer.
std::optional<cpu_set_t> firstCores(int cores) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (cores <= 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        CPU_COUNT(&allowed) < cores)
        return std::nullopt;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &first);
            ++taken;
        }
    return first;
}

// In a child process of its own, so that its peak memory is its own, pinned to as many
// cores as it has threads (YUESHENG_IMPORT_CORES, 4 unless told; 0 for none), as a machine
// of that many cores would run it: its steps run beside each other, so unpinned on a bigger
// machine it would use more. It writes the steps' times into a file beside the store.
ImportRun importInChild(ImportOptions o) {
    const int cores = static_cast<int>(envLong("YUESHENG_IMPORT_CORES", 4));
    const std::optional<cpu_set_t> pinned = firstCores(cores);
    if (pinned)
        o.threads = static_cast<std::size_t>(cores);
    const fs::path steps = o.store.string() + ".steps";
    fs::remove(steps);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (pinned)
            ::sched_setaffinity(0, sizeof *pinned, &*pinned);
        std::ofstream out(steps);
        const std::regex took(R"(import: (\S+) took ([0-9.]+) s)");
        const auto log = [&](const std::string& line) {
            logToStderr(line);
            if (std::smatch m; std::regex_search(line, m, took))
                out << m[1] << ' ' << m[2] << std::endl;
        };
        ::_exit(importDump(o, log).complete ? 0 : 1);
    }
    int status = 0;
    rusage use{};
    ::wait4(pid, &status, 0, &use);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the import into " + o.store.string() + " failed");
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    ImportRun run{std::chrono::duration<double>(Clock::now() - start).count(),
                  static_cast<double>(use.ru_maxrss) / 1024,
                  seconds(use.ru_utime) + seconds(use.ru_stime),
                  pinned ? cores : 0,
                  {}};
    std::ifstream in(steps);
    std::string step;
    for (double seconds = 0; in >> step >> seconds;)
        run.stepSeconds[step] += seconds;
    fs::remove(steps);
    return run;
}

// Bytes of each part of a store: its tables and their indexes, as dbstat counts pages.
std::map<std::string, double> partBytes(const fs::path& store) {
    sqlite::Database db(store, sqlite::OpenMode::ReadOnly);
    sqlite::Statement st = db.prepare("SELECT name, sum(pgsize) FROM dbstat GROUP BY name");
    std::map<std::string, double> parts;
    const std::map<std::string, std::string> partOf = {
        {"tracks", "tracks"},    {"track_blocks", "tracks"}, {"track_dictionary", "tracks"},
        {"blocks", "lyrics"},    {"dictionary", "lyrics"},   {"exact", "index"},
        {"postings", "index"},   {"counts", "index"},        {"rare", "index"},
        {"gram_counts", "index"}};
    double all = 0;
    while (st.step()) {
        const auto p = partOf.find(st.columnText(0));
        parts[p == partOf.end() ? "other" : p->second] += st.columnDouble(1);
        if (p != partOf.end() && p->second == "index") // and each of its tables
            parts["index_" + p->first] += st.columnDouble(1);
        all += st.columnDouble(1);
    }
    parts["free"] = static_cast<double>(fs::file_size(store)) - all;
    return parts;
}

struct Bench {
    fs::path dir, dump, away, ours, tagged;
    long tracks = 0;
    ImportRun oursRun, taggedRun;
    std::unique_ptr<LyricService> service;
    std::unique_ptr<http::HttpServer> server;
    std::unique_ptr<yuesheng::bench::FloorServer> floor;
    std::map<std::string, std::vector<std::string>> targets;
    std::vector<std::int64_t> ids; // of tracks with synced lyrics

    Bench() {
        tracks = envLong("YUESHENG_DUMP_TRACKS", 3000000);
        const yuesheng::bench::StandInFiles files = yuesheng::bench::standInFiles(tracks);
        dir = files.dir;
        fs::create_directories(dir);
        dump = files.dump;
        away = dump.string() + ".away";
        if (!fs::exists(dump) && fs::exists(away))
            fs::rename(away, dump); // from a run that stopped while serving
        if (!fs::exists(dump)) {
            std::cerr << "making " << dump << " (once)\n";
            yuesheng::test::makeStandInDump(dump, tracks);
        }
        ours = files.store;
        tagged = dir / ("store-" + std::to_string(tracks) + "-tagged.sqlite");
        if (!std::getenv("YUESHENG_BENCH_KEEP_STORE")) {
            std::vector<std::tuple<fs::path, LyricsForms, ImportRun*>> imports = {
                {ours, LyricsForms::Ours, &oursRun}};
            if (!std::getenv("YUESHENG_BENCH_OURS_ONLY"))
                imports.emplace_back(tagged, LyricsForms::Tagged, &taggedRun);
            for (const auto& [store, forms, run] : imports) {
                for (const char* suffix : {"", "-wal", "-shm"})
                    fs::remove(store.string() + suffix);
                ImportOptions o;
                o.dump = dump;
                o.store = store;
                o.forms = forms;
                *run = importInChild(o);
            }
        }
        pickTargets();
        // Served from the store alone.
        fs::rename(dump, away);
        const ServiceOptions options = yuesheng::bench::storeOnlyOptions(ours, dir / "cache");
        service = std::make_unique<LyricService>(options);
        http::Routes routes;
        service->addRoutes(routes);
        server = std::make_unique<http::HttpServer>(std::move(routes), serverSettings(options));
        server->listen("127.0.0.1", 0);
        floor = std::make_unique<yuesheng::bench::FloorServer>(ours);
    }
    ~Bench() {
        floor.reset();
        server.reset();
        service.reset();
        fs::rename(away, dump);
    }

    void pickTargets() {
        // From the dump, before it is set aside.
        yuesheng::bench::StoreTargets picked = yuesheng::bench::pickStoreTargets(dump, tracks);
        targets = std::move(picked.byKind);
        ids = std::move(picked.ids);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_Import(benchmark::State& state) {
    Bench& b = bench();
    const fs::path& store = state.range(0) == 0 ? b.ours : b.tagged;
    if (!fs::exists(store)) {
        state.SkipWithError("not imported (YUESHENG_BENCH_OURS_ONLY)");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(b.tracks);
    const ImportRun& r = state.range(0) == 0 ? b.oursRun : b.taggedRun;
    for (const auto& [step, seconds] : r.stepSeconds)
        state.counters[step + "_s"] = seconds;
    state.counters["tracks"] = static_cast<double>(b.tracks);
    state.counters["import_s"] = r.seconds;
    state.counters["tracks_per_s"] = r.seconds > 0 ? b.tracks / r.seconds : 0;
    state.counters["projected_35M_min"] =
        r.seconds > 0 ? wholeDatabase / (b.tracks / r.seconds) / 60 : 0;
    state.counters["peak_mb"] = r.peakMb;
    state.counters["cpu_s"] = r.cpuSeconds;
    state.counters["cores"] = r.cores;
    for (const auto& [part, bytes] : partBytes(store))
        state.counters[part + "_B_per_track"] = bytes / static_cast<double>(b.tracks);
    state.SetLabel(state.range(0) == 0 ? "ours" : "tagged (the anchor's forms)");
}
BENCHMARK(BM_Import)->ArgName("tagged")->DenseRange(0, 1)->Iterations(1);

// `clients` connections asking back to back; the floor answers only "id".
void BM_Clients(benchmark::State& state, std::string kind, bool floor) {
    const int clients = static_cast<int>(state.range(0));
    const int perClient = std::max(200, 20000 / clients);
    const std::vector<std::string>& targets = bench().targets.at(kind);
    const int port = floor ? bench().floor->port() : bench().server->port();
    for (auto _ : state) {
        yuesheng::bench::ClientsRun run = yuesheng::bench::runClients(
            port, targets, clients, perClient, [](int status) { return status == 200; });
        yuesheng::bench::setPercentiles(state, std::move(run.ms));
        state.counters["errors"] = run.errors;
        state.counters["answers_per_s"] = run.answersPerSecond;
    }
}
#define CLIENTS(name, kind, floor)                                                                 \
    BENCHMARK_CAPTURE(BM_Clients, name, kind, floor)                                               \
        ->ArgName("clients")                                                                       \
        ->Arg(1)                                                                                   \
        ->Arg(16)                                                                                  \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->UseRealTime()                                                                            \
        ->Iterations(1)
CLIENTS(get_by_id, "id", false);
CLIENTS(floor_get_by_id, "id", true);
CLIENTS(get_by_names, "get", false);
CLIENTS(search, "search", false);
CLIENTS(common_word_search, "common", false);
CLIENTS(page, "page", false);

// 10,000 tracks changed (renamed, new lyrics) by an update file while two clients ask (the
// slowest answer of each), then the same clients as long again without it (quiet_*).
void BM_Update(benchmark::State& state) {
    Bench& b = bench();
    const fs::path file = b.dir / "changes.jsonl";
    {
        sqlite::Database db(b.ours, sqlite::OpenMode::ReadOnly);
        TrackTable stored(db, "main", loadTrackDictionary(db));
        const std::int64_t step = std::max(1L, b.tracks / 10000);
        std::ofstream out(file, std::ios::binary);
        for (std::int64_t id = step, n = 0; id <= b.tracks && n < 10000; id += step) {
            const std::optional<TrackView> t = stored.find(id);
            if (!t)
                continue;
            ++n;
            out << nlohmann::json{{"id", id},
                                  {"trackName", std::string(t->name) + " Remix"},
                                  {"artistName", t->artist},
                                  {"albumName", t->album},
                                  {"duration", t->duration},
                                  {"instrumental", false},
                                  {"plainLyrics", "new words\nagain"},
                                  {"syncedLyrics", "[00:01.00] new words\n[00:02.00] again"}}
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                << '\n';
        }
    }
    // Both clients asking until done; each one's answer times.
    const auto ask = [&](const std::atomic<bool>& done) {
        std::vector<std::vector<double>> ms(2);
        std::vector<std::thread> clients;
        for (int c = 0; c < 2; ++c)
            clients.emplace_back([&, c] {
                httplib::Client client("127.0.0.1", b.server->port());
                client.set_keep_alive(true);
                const std::vector<std::string>& t = b.targets.at(c == 0 ? "id" : "search");
                for (std::size_t r = 0; !done.load(std::memory_order_acquire); ++r) {
                    const auto t0 = Clock::now();
                    client.Get(t[r % t.size()]);
                    ms[std::size_t(c)].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
            });
        for (std::thread& t : clients)
            t.join();
        return ms;
    };
    const auto most = [](const std::vector<double>& ms) {
        return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    };
    // Each target asked once first: neither phase pays for the first reads of a fresh run.
    {
        httplib::Client client("127.0.0.1", b.server->port());
        for (const char* kind : {"id", "search"})
            for (const std::string& target : b.targets.at(kind))
                client.Get(target);
    }
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::vector<std::vector<double>> ms;
        std::thread asking([&] { ms = ask(done); });
        const auto start = Clock::now();
        const UpdateSummary s = applyUpdateFile(b.ours, file, logToStderr);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        done.store(true, std::memory_order_release);
        asking.join();
        state.counters["id_max_ms"] = most(ms[0]);
        state.counters["search_max_ms"] = most(ms[1]);
        std::vector<double> all = ms[0];
        all.insert(all.end(), ms[1].begin(), ms[1].end());
        yuesheng::bench::setPercentiles(state, std::move(all));
        state.counters["apply_s"] = seconds;
        state.counters["applied"] = static_cast<double>(s.applied);

        // The same clients as long again with no update: what the answers take anyway.
        std::atomic<bool> quietDone{false};
        std::vector<std::vector<double>> quiet;
        std::thread quietAsking([&] { quiet = ask(quietDone); });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        quietDone.store(true, std::memory_order_release);
        quietAsking.join();
        std::vector<double> q = quiet[0];
        q.insert(q.end(), quiet[1].begin(), quiet[1].end());
        std::sort(q.begin(), q.end());
        if (!q.empty()) {
            state.counters["quiet_p99_ms"] = yuesheng::bench::percentile(q, 0.99);
            state.counters["quiet_max_ms"] = q.back();
        }
    }
}
BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
