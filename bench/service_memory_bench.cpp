// The memory of the yuesheng-service program (a process of its own, over a stand-in dump
// with one giant row) under two loads:
//   BM_GiantRow  12 requests at once for the track whose synced lyrics are 50 MB: the
//                growth of the resident set (peak and after), and what the answers held;
//   BM_Load      200 clients asking for pages, /api/search and /api/get/ID for a while,
//                twice: the resident set at the start, its peak, and once idle again.
// Figures are counters in MB (rss_*: VmRSS; peak: VmHWM, reset before each load through
// /proc/PID/clear_refs; idle_anon and idle_file: the heap's and the mapped files' share).
//
//   YUESHENG_DUMP_TRACKS   tracks of the dump (default 100000)
//   YUESHENG_BENCH_DIR     where the dump and its index are made once and kept (default
//                          /tmp/yuesheng-memory-bench)
//   YUESHENG_LOAD_SECONDS  how long each load of BM_Load lasts (default 60)
//   YUESHENG_IDLE_SECONDS  how long the service is left idle after it (default 8: the
//                          dump's readers close after five)
//
//   YUESHENG_LOAD_SECONDS=300 build/bench/service_memory_bench

#include "bench_env.h"
#include "store/sqlite_db.h"
#include "support/service_process.h"
#include "support/stand_in_dump.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace yuesheng;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t giantId = 990000001;

using yuesheng::bench::envLong;

// A field of /proc/PID/status in MB.
double statusMb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::atof(line.c_str() + field.size() + 1) / 1024;
    return 0;
}

void resetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

struct Setup {
    fs::path dir, dump, folder;
    long tracks = 0;

    Setup() {
        tracks = envLong("YUESHENG_DUMP_TRACKS", 100000);
        const char* d = std::getenv("YUESHENG_BENCH_DIR");
        dir = d && *d ? fs::path(d) : fs::path("/tmp/yuesheng-memory-bench");
        folder = dir / "folder";
        fs::create_directories(folder);
        dump = dir / ("dump-" + std::to_string(tracks) + "-giant.sqlite");
        if (fs::exists(dump))
            return;
        std::cerr << "making " << dump << " (once)\n";
        const fs::path made = dump.string() + ".part";
        test::makeStandInDump(made, tracks);
        // The giant: 50 MB of synced lyrics, made by SQLite itself.
        service::sqlite::Database(made, service::sqlite::OpenMode::ReadWrite)
            .exec("INSERT INTO tracks (id, name, artist_name, album_name, duration, "
                  "last_lyrics_id) VALUES (" +
                  std::to_string(giantId) + ", 'Giant Row', 'Nobody', '', 100, " +
                  std::to_string(giantId) +
                  ");"
                  "INSERT INTO lyrics (id, plain_lyrics, synced_lyrics, track_id, "
                  "has_synced_lyrics, instrumental) VALUES (" +
                  std::to_string(giantId) + ", 'giant', '[00:01.00]' || hex(zeroblob(25000000)), " +
                  std::to_string(giantId) + ", 1, 0)");
        fs::rename(made, dump);
    }

    // The program over the dump, answering once its index is complete.
    std::unique_ptr<test::ServiceProcess> start() const {
        auto service = std::make_unique<test::ServiceProcess>(
            YUESHENG_SERVICE_PROGRAM,
            std::vector<std::string>{"--folder", folder.string(), "--database", dump.string(),
                                     "--no-upstream"},
            (dir / "stderr.txt").string(),
            std::vector<std::string>{"XDG_CACHE_HOME=" + (dir / "cache").string()});
        httplib::Client client("127.0.0.1", service->port());
        const auto deadline = Clock::now() + std::chrono::minutes(30);
        while (Clock::now() < deadline) {
            const auto res = client.Get("/api/search?q=giant%20row");
            if (res && res->body.find(std::to_string(giantId)) != std::string::npos)
                return service;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        throw std::runtime_error("the service did not index the dump in time");
    }
};

const Setup& setup() {
    static const Setup s;
    return s;
}

void BM_GiantRow(benchmark::State& state) {
    const auto service = setup().start();
    const pid_t pid = service->pid();
    constexpr int requests = 12;
    for (auto _ : state) {
        const double before = statusMb(pid, "VmRSS");
        resetPeak(pid);
        std::atomic<std::size_t> largest{0};
        std::atomic<int> ok{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < requests; ++i)
            clients.emplace_back([&] {
                httplib::Client client("127.0.0.1", service->port());
                client.set_read_timeout(120);
                const auto res = client.Get("/api/get/" + std::to_string(giantId));
                if (!res || res->status != 200)
                    return;
                ++ok;
                for (std::size_t was = largest;
                     res->body.size() > was &&
                     !largest.compare_exchange_weak(was, res->body.size());)
                    ;
            });
        for (std::thread& t : clients)
            t.join();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.counters["rss_before_mb"] = before;
        state.counters["peak_growth_mb"] = statusMb(pid, "VmHWM") - before;
        state.counters["after_growth_mb"] = statusMb(pid, "VmRSS") - before;
        state.counters["answered"] = ok.load();
        state.counters["largest_answer_kb"] = static_cast<double>(largest.load()) / 1024;
    }
}
BENCHMARK(BM_GiantRow)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the load asks: pages and API searches of words the dump's names hold, and records
// by id.
std::vector<std::string> loadTargets(long tracks) {
    const std::vector<std::string> words = {"love", "moon",  "night", "%E7%88%B1", "%E6%9C%88",
                                            "rain", "heart", "zzqx",  "sky",       "dream"};
    std::vector<std::string> targets;
    std::mt19937 rng(11);
    for (int i = 0; i < 600; ++i) {
        const std::string& w = words[rng() % words.size()];
        switch (i % 3) {
        case 0:
            targets.push_back("/lyric.so?query=" + w);
            break;
        case 1:
            targets.push_back("/api/search?q=" + w);
            break;
        default:
            targets.push_back("/api/get/" + std::to_string(rng() % tracks + 1));
        }
    }
    return targets;
}

void BM_Load(benchmark::State& state) {
    const auto service = setup().start();
    const pid_t pid = service->pid();
    const int clients = static_cast<int>(state.range(0));
    const auto seconds = std::chrono::seconds(envLong("YUESHENG_LOAD_SECONDS", 60));
    const auto idle = std::chrono::seconds(envLong("YUESHENG_IDLE_SECONDS", 8));
    const std::vector<std::string> targets = loadTargets(setup().tracks);
    for (auto _ : state) {
        state.counters["rss_start_mb"] = statusMb(pid, "VmRSS");
        for (int round = 1; round <= 2; ++round) {
            resetPeak(pid);
            std::atomic<long> answered{0}, errors{0};
            const auto end = Clock::now() + seconds;
            std::vector<std::thread> crowd;
            for (int c = 0; c < clients; ++c)
                crowd.emplace_back([&, c] {
                    httplib::Client client("127.0.0.1", service->port());
                    client.set_read_timeout(30);
                    for (std::size_t i = static_cast<std::size_t>(c) * 7; Clock::now() < end; ++i) {
                        const auto res = client.Get(targets[i % targets.size()]);
                        ++(res && res->status == 200 ? answered : errors);
                    }
                });
            for (std::thread& t : crowd)
                t.join();
            const std::string r = "round" + std::to_string(round) + "_";
            state.counters[r + "peak_mb"] = statusMb(pid, "VmHWM");
            state.counters[r + "rss_end_mb"] = statusMb(pid, "VmRSS");
            std::this_thread::sleep_for(idle);
            state.counters[r + "rss_idle_mb"] = statusMb(pid, "VmRSS");
            // The heap's part and the files' (the index mapped, the program).
            std::map<std::string, double> parts = service->memory();
            state.counters[r + "idle_anon_mb"] = parts["Pss_Anon"];
            state.counters[r + "idle_file_mb"] = parts["Pss_File"];
            state.counters[r + "answers"] = static_cast<double>(answered.load());
            state.counters[r + "errors"] = static_cast<double>(errors.load());
        }
    }
}
BENCHMARK(BM_Load)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
