// The service's answers over the store that store_bench made, asked in the process itself
// (its routes, no HTTP): the same targets store_bench asks, one after another on one
// thread, each timed in the thread's CPU time beside the wall's, and the process's memory. On a
// machine others load too, the CPU time tells one build from another where the wall's latency
// cannot.
//
//   YUESHENG_DUMP_TRACKS   tracks of the stand-in (default 3000000)
//   YUESHENG_BENCH_DIR     where store_bench keeps the dump and the store
//   YUESHENG_ROUTES_ROUNDS rounds over the targets of each kind (default 10)
//   YUESHENG_ROUTES_ANSWERS a file each target and its answer are written to (first round),
//                          to compare two builds' answers byte for byte
//   YUESHENG_ROUTES_SLOWEST the targets of each kind with the most CPU time (by their
//                          slowest round), this many, to stderr: which queries are the p99
//
// BM_FirstAnswers asks each target once of a service made afresh (its caches empty, the
// system's page cache warm): what a client's first ask of a song costs, which is where the
// 1-client p99 of /api/get falls.
//
//   YUESHENG_BENCH_DIR=/tmp/x build/bench/store_routes_bench --benchmark_filter=search

#include "bench_env.h"
#include "http/request.h"
#include "http/routes.h"
#include "latency.h"
#include "service/lyric_service.h"
#include "store/sqlite_db.h"
#include "store_targets.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

namespace {

using namespace yuesheng::service;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using yuesheng::bench::envLong;

double threadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A field of /proc/self/status in MB (VmRSS, VmHWM).
double statusMb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::atof(line.c_str() + field.size() + 1) / 1024;
    return 0;
}

struct Served {
    std::map<std::string, std::vector<std::string>> targets;
    ServiceOptions options;
    std::unique_ptr<LyricService> service;
    http::Routes routes;

    Served() {
        const long tracks = envLong("YUESHENG_DUMP_TRACKS", 3000000);
        const yuesheng::bench::StandInFiles files = yuesheng::bench::standInFiles(tracks);
        if (!fs::exists(files.dump) || !fs::exists(files.store))
            throw std::runtime_error("no " + files.dump.string() + " or " + files.store.string() +
                                     ": run store_bench");
        pickTargets(files.dump, tracks);
        options = yuesheng::bench::storeOnlyOptions(files.store, files.dir / "routes-cache");
        service = std::make_unique<LyricService>(options);
        service->addRoutes(routes);
    }

    // As store_bench picks them.
    void pickTargets(const fs::path& dump, long tracks) {
        targets = yuesheng::bench::pickStoreTargets(dump, tracks).byKind;
    }
};

Served& served() {
    static Served s;
    return s;
}

void BM_Answers(benchmark::State& state, std::string kind) {
    Served& s = served();
    const std::vector<std::string>& targets = s.targets.at(kind);
    const long rounds = envLong("YUESHENG_ROUTES_ROUNDS", 10);
    std::vector<double> cpu, wall;
    std::map<std::string, double> slowest; // each target's most CPU time in a round
    double errors = 0;
    // As many requests a round for each kind, the few common words asked over and over.
    const std::size_t perRound = std::max<std::size_t>(targets.size(), 400);
    const char* answers = std::getenv("YUESHENG_ROUTES_ANSWERS");
    std::ofstream written;
    if (answers && *answers)
        written.open(std::string(answers) + "." + kind, std::ios::binary);
    const auto ask = [&](bool timed) {
        for (std::size_t i = 0; i < perRound; ++i) {
            const std::string& target = targets[i % targets.size()];
            http::Request req;
            req.method = "GET";
            req.target = target;
            req.path = target.substr(0, target.find('?'));
            const double c0 = threadCpuMs();
            const auto w0 = Clock::now();
            const http::Response res = s.routes.answer(req);
            if (!timed) {
                if (written.is_open() && i < targets.size())
                    written << target << '\n' << res.status << ' ' << res.body << '\n';
                continue;
            }
            wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
            cpu.push_back(threadCpuMs() - c0);
            double& most = slowest[target];
            most = std::max(most, cpu.back());
            errors += res.status != 200 && res.status != 404;
        }
    };
    ask(false); // the first reads of the files: what the system's page cache holds is not ours
    for (auto _ : state)
        for (long round = 0; round < rounds; ++round)
            ask(true);
    std::sort(cpu.begin(), cpu.end());
    if (const long n = envLong("YUESHENG_ROUTES_SLOWEST", 0); n > 0) {
        std::vector<std::pair<double, std::string>> byTime;
        for (const auto& [target, ms] : slowest)
            byTime.emplace_back(ms, target);
        std::sort(byTime.rbegin(), byTime.rend());
        byTime.resize(std::min(byTime.size(), static_cast<std::size_t>(n)));
        for (const auto& [ms, target] : byTime)
            std::cerr << kind << ' ' << ms << " ms " << target << '\n';
    }
    double sum = 0;
    for (const double c : cpu)
        sum += c;
    state.counters["cpu_p50_ms"] = yuesheng::bench::percentile(cpu, 0.5);
    state.counters["cpu_p99_ms"] = yuesheng::bench::percentile(cpu, 0.99);
    state.counters["cpu_mean_ms"] = cpu.empty() ? 0 : sum / static_cast<double>(cpu.size());
    state.counters["errors"] = errors;
    state.counters["rss_mb"] = statusMb("VmRSS"); // the process's, with the service's caches
    state.counters["peak_mb"] = statusMb("VmHWM");
    yuesheng::bench::setPercentiles(state, std::move(wall)); // the wall's
}
// Each round a service of its own over the same store, each target asked of it once.
void BM_FirstAnswers(benchmark::State& state, std::string kind) {
    Served& s = served();
    const std::vector<std::string>& targets = s.targets.at(kind);
    const long rounds = envLong("YUESHENG_ROUTES_ROUNDS", 10);
    std::vector<double> cpu;
    // Each target's least CPU time over the rounds: what a loaded machine adds is mostly gone.
    std::vector<double> least(targets.size(), 1e9);
    double errors = 0;
    for (auto _ : state)
        for (long round = 0; round < rounds; ++round) {
            LyricService fresh(s.options);
            http::Routes routes;
            fresh.addRoutes(routes);
            for (std::size_t t = 0; t < targets.size(); ++t) {
                const std::string& target = targets[t];
                http::Request req;
                req.method = "GET";
                req.target = target;
                req.path = target.substr(0, target.find('?'));
                const double c0 = threadCpuMs();
                const http::Response res = routes.answer(req);
                cpu.push_back(threadCpuMs() - c0);
                least[t] = std::min(least[t], cpu.back());
                errors += res.status != 200 && res.status != 404;
            }
        }
    std::sort(cpu.begin(), cpu.end());
    std::sort(least.begin(), least.end());
    state.counters["least_p50_ms"] = yuesheng::bench::percentile(least, 0.5);
    state.counters["least_p90_ms"] = yuesheng::bench::percentile(least, 0.9);
    double sum = 0;
    for (const double c : cpu)
        sum += c;
    state.counters["cpu_p50_ms"] = yuesheng::bench::percentile(cpu, 0.5);
    state.counters["cpu_p90_ms"] = yuesheng::bench::percentile(cpu, 0.9);
    state.counters["cpu_p99_ms"] = yuesheng::bench::percentile(cpu, 0.99);
    state.counters["cpu_mean_ms"] = cpu.empty() ? 0 : sum / static_cast<double>(cpu.size());
    state.counters["errors"] = errors;
}
BENCHMARK_CAPTURE(BM_FirstAnswers, get_by_id, "id")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_FirstAnswers, get_by_names, "get")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_CAPTURE(BM_Answers, get_by_id, "id")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Answers, get_by_names, "get")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Answers, search, "search")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Answers, common_word_search, "common")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Answers, short_word_search, "short")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Answers, page, "page")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
