// yuesheng-service over a generated library of 10,000 LRC files (half UTF-8, half GBK):
// the index alone, one client asking query after query over HTTP, and 200 clients at once.
// Then the same queries beside 1,000 silent and 300 slow clients, and requests of 200 MB
// that never end their line or their header, with the process's memory (the service runs
// in it) before and after. Latency percentiles and error counts are printed as counters
// (milliseconds, MB).

#include "core/text_codec.h"
#include "http/query_string.h"
#include "latency.h"
#include "pages/lyric_pages.h"
#include "service/lyric_service.h"
#include "support/http_raw_client.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace yuesheng;
using namespace yuesheng::service;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int librarySize = 10000;
constexpr int clients = 200;

const char* const words[] = {"月亮", "星星",  "河水", "山歌",  "春风", "小船", "故乡", "灯火",
                             "Moon", "River", "Road", "Night", "Song", "Home", "Rain", "Light"};
constexpr std::size_t wordCount = std::size(words);

// A fixed library and a service on 127.0.0.1 for the whole run.
struct Bench {
    fs::path folder;
    std::unique_ptr<LyricService> service;
    std::unique_ptr<http::HttpServer> server;
    int port = 0;

    Bench() {
        folder =
            fs::temp_directory_path() / ("yuesheng-service-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        std::mt19937 rng(17317);
        for (int i = 0; i < librarySize; ++i) {
            const std::string title = std::string(words[rng() % wordCount]) + " " +
                                      words[rng() % wordCount] + " " + std::to_string(i);
            const std::string singer = "歌手" + std::to_string(i % 500);
            std::string text = "[ti:" + title + "]\n[ar:" + singer + "]\n";
            for (int line = 0; line < 40; ++line)
                text += "[00:" + std::to_string(10 + line) + ".00]" + words[rng() % wordCount] +
                        words[rng() % wordCount] + "\n";
            const fs::path file = folder / ("song" + std::to_string(i) + ".lrc");
            std::ofstream(file, std::ios::binary) << (i % 2 ? utf8ToGbk(text) : text);
            // An old library: files just written make the index look again for a while.
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
        ServiceOptions options;
        options.folder = folder;
        options.upstream.reset();
        service = std::make_unique<LyricService>(options);
        http::Routes routes;
        service->addRoutes(routes);
        server = std::make_unique<http::HttpServer>(std::move(routes), serverSettings(options));
        port = server->listen("127.0.0.1", 0);
    }
    ~Bench() {
        server.reset();
        fs::remove_all(folder);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

// Queries of one to three words, some with a singer, some that match nothing.
std::vector<std::string> queryTargets() {
    std::vector<std::string> targets;
    std::mt19937 rng(5);
    for (int i = 0; i < 64; ++i) {
        std::string q = words[rng() % wordCount];
        if (i % 3 == 1)
            q += std::string(" ") + words[rng() % wordCount] + " " +
                 std::to_string(rng() % librarySize);
        if (i % 3 == 2)
            q += " 歌手" + std::to_string(rng() % 500);
        if (i % 8 == 7)
            q = "nothing at all";
        targets.push_back(service::searchHref(q));
    }
    return targets;
}

using yuesheng::bench::setPercentiles;

void BM_IndexBuild10k(benchmark::State& state) {
    const fs::path folder = bench().folder;
    for (auto _ : state) {
        LyricIndex index(folder);
        benchmark::DoNotOptimize(index.size());
    }
}
BENCHMARK(BM_IndexBuild10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the service does for one query, without the network: the search and the page.
void BM_SearchAndPage10k(benchmark::State& state) {
    LyricIndex& index = bench().service->index();
    std::vector<std::string> queries;
    for (const std::string& target : queryTargets())
        queries.push_back(*http::queryParameter(target, "query"));
    std::vector<double> ms;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string& text = queries[i++ % queries.size()];
        std::vector<PageEntry> entries;
        for (const SongMatch& m : index.search(Query(text)))
            entries.push_back(
                {m.song.title, m.song.singer, "/lrc/" + std::to_string(m.song.id) + ".lrc"});
        benchmark::DoNotOptimize(renderResultsPage(text, entries));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    setPercentiles(state, std::move(ms));
}
BENCHMARK(BM_SearchAndPage10k)->Unit(benchmark::kMicrosecond);

void BM_QueryOverHttp(benchmark::State& state) {
    const std::vector<std::string> targets = queryTargets();
    httplib::Client client("127.0.0.1", bench().port);
    client.set_keep_alive(true);
    std::vector<double> ms;
    std::size_t i = 0, errors = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto res = client.Get(targets[i++ % targets.size()]);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 200)
            ++errors;
    }
    setPercentiles(state, std::move(ms));
    state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_QueryOverHttp)->Unit(benchmark::kMicrosecond)->Iterations(3000);

// 200 clients, each on its own connection, each asking `perClient` queries: back to back
// (a closed loop that saturates the machine, client threads included), or one every
// `pauseMs` milliseconds (8,000 queries a second in all at 25 ms).
void runClients(benchmark::State& state, int perClient, int pauseMs) {
    const std::vector<std::string> targets = queryTargets();
    for (auto _ : state) {
        std::vector<std::vector<double>> ms(clients);
        std::atomic<int> errors{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                httplib::Client client("127.0.0.1", bench().port);
                client.set_keep_alive(true);
                client.set_read_timeout(std::chrono::seconds(10));
                auto due = Clock::now() + std::chrono::microseconds(c * pauseMs * 1000 / clients);
                for (int r = 0; r < perClient; ++r) {
                    if (pauseMs > 0) {
                        std::this_thread::sleep_until(due);
                        due += std::chrono::milliseconds(pauseMs);
                    }
                    const auto start = Clock::now();
                    const auto res =
                        client.Get(targets[std::size_t(c * perClient + r) % targets.size()]);
                    if (r > 0) // the first one also connects
                        ms[std::size_t(c)].push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - start)
                                .count());
                    if (!res || res->status != 200)
                        errors.fetch_add(1, std::memory_order_relaxed);
                }
            });
        for (std::thread& t : threads)
            t.join();
        std::vector<double> all;
        for (const auto& v : ms)
            all.insert(all.end(), v.begin(), v.end());
        setPercentiles(state, std::move(all));
        state.counters["errors"] = errors.load();
        state.counters["clients"] = clients;
    }
}

void BM_200ClientsBackToBack(benchmark::State& state) {
    runClients(state, 50, 0);
}
BENCHMARK(BM_200ClientsBackToBack)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_200ClientsEvery25ms(benchmark::State& state) {
    runClients(state, 40, 25);
}
BENCHMARK(BM_200ClientsEvery25ms)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double megabytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1 << 20);
}

// One query at a time on fresh connections while 1,000 connections stay silent and 300
// send one header byte a second each, never ending their request.
void BM_QueryBesideSlowAndSilentClients(benchmark::State& state) {
    constexpr std::size_t silent = 1000, slow = 300;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2 * (silent + slow) + 200) {
        state.SkipWithError("too few descriptors for the crowd");
        return;
    }
    const std::vector<std::string> targets = queryTargets();
    const int port = bench().port;
    const std::size_t before = test::residentBytes();
    std::vector<std::unique_ptr<test::RawConnection>> crowd;
    for (std::size_t i = 0; i < silent + slow; ++i)
        crowd.push_back(std::make_unique<test::RawConnection>(port));
    const std::string slowStart = "GET /lyric.so?query=a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t i = silent; i < crowd.size(); ++i)
        crowd[i]->send(slowStart);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (std::size_t i = silent; i < crowd.size(); ++i)
                crowd[i]->send("a");
            for (int t = 0; t < 100 && !done; ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const std::size_t withCrowd = test::residentBytes();
    std::vector<double> ms;
    std::size_t i = 0, errors = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto answer =
            test::rawExchange(port, test::getRequest(targets[i++ % targets.size()]));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!answer || answer->status != 200)
            ++errors;
    }
    done = true;
    trickle.join();
    state.counters["rss_before_MB"] = megabytes(before);
    state.counters["rss_crowd_MB"] = megabytes(withCrowd);
    state.counters["rss_after_MB"] = megabytes(test::residentBytes());
    crowd.clear();
    setPercentiles(state, std::move(ms));
    state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_QueryBesideSlowAndSilentClients)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->UseRealTime();

// A 200 MB request that never ends its line or its header: how much was sent before the
// refusal came, and how far the process grew meanwhile.
void runFlood(benchmark::State& state, const std::string& start, const std::string& filler) {
    constexpr std::size_t total = 200u << 20;
    const std::size_t before = test::residentBytes();
    test::FloodOutcome out;
    for (auto _ : state)
        out = test::flood(bench().port, start, filler, total);
    state.counters["status"] = out.answer.size() > 12 ? std::atoi(out.answer.c_str() + 9) : 0;
    state.counters["sent_MB"] = megabytes(out.sent);
    state.counters["peak_growth_MB"] = megabytes(out.peakGrowth);
    state.counters["rss_before_MB"] = megabytes(before);
    state.counters["rss_after_MB"] = megabytes(test::residentBytes());
}

void BM_RequestLineOf200MB(benchmark::State& state) {
    runFlood(state, "GET /lyric.so?query=", std::string(65536, 'a'));
}
BENCHMARK(BM_RequestLineOf200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HeaderLinesOf200MB(benchmark::State& state) {
    std::string lines;
    while (lines.size() < 65536)
        lines += "X-A: b\r\n";
    runFlood(state, "GET /lyric.so?query=a HTTP/1.1\r\nHost: 127.0.0.1\r\n", lines);
}
BENCHMARK(BM_HeaderLinesOf200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
