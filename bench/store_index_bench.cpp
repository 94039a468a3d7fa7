// The index step of the import alone, over the stand-in dump: the import's build from
// sorted runs (runs:1) against the build through the gram table that a served dump uses
// (runs:0), each into a new index file, in a child process so that its peak memory is its
// own.
//   YUESHENG_DUMP_TRACKS   tracks of the stand-in (default 3000000)
//   YUESHENG_BENCH_DIR     where the dump is (made once if it is not), and the indexes
//   YUESHENG_INDEX_THREADS threads that fold the names (default 4, as the import's)
// For example:
//   YUESHENG_DUMP_TRACKS=300000 build/bench/store_index_bench --benchmark_filter=runs:1

#include "bench_env.h"
#include "dump/dump_index.h"
#include "dump/import_index.h"
#include "store/sqlite_db.h"

#include "support/stand_in_dump.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace yuesheng::service;
using Clock = std::chrono::steady_clock;

using yuesheng::bench::envLong;

struct Setup {
    long tracks = envLong("YUESHENG_DUMP_TRACKS", 3000000);
    std::size_t threads = static_cast<std::size_t>(envLong("YUESHENG_INDEX_THREADS", 4));
    fs::path dir, dump;
    Setup() {
        const char* d = std::getenv("YUESHENG_BENCH_DIR");
        dir = d && *d ? fs::path(d) : fs::path("/tmp/yuesheng-store-bench");
        fs::create_directories(dir);
        dump = dir / ("dump-" + std::to_string(tracks) + ".sqlite");
        if (!fs::exists(dump)) {
            std::cerr << "making " << dump << " (once)\n";
            yuesheng::test::makeStandInDump(dump, tracks);
        }
    }
};

const Setup& setup() {
    static const Setup s;
    return s;
}

void removeIndex(const fs::path& index) {
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(index.string() + suffix);
    fs::remove_all(index.string() + ".runs");
}

// Builds the index in a child; its peak resident memory in MB.
double buildInChild(const fs::path& index, bool runs) {
    const Setup& s = setup();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const auto log = [](const std::string& line) { std::cerr << line << '\n'; };
        openDumpIndex(index, dumpIdentity(s.dump), log);
        bool built = false;
        if (runs) {
            ImportIndexOptions o;
            o.dump = s.dump;
            o.index = index;
            o.runs = index.string() + ".runs";
            o.runTracks = o.batchTracks * 4; // as the import has it
            o.threads = s.threads;
            built = buildImportIndex(o, log);
        } else {
            DumpIndexBuilder b(s.dump, index, 0, 20000, log, {}, {}, s.threads);
            b.wait();
            built = !openDumpIndex(index, dumpIdentity(s.dump), log);
        }
        ::_exit(built ? 0 : 1);
    }
    int status = 0;
    rusage use{};
    ::wait4(pid, &status, 0, &use);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the index build into " + index.string() + " failed");
    return static_cast<double>(use.ru_maxrss) / 1024;
}

void BM_IndexBuild(benchmark::State& state) {
    const Setup& s = setup();
    const bool runs = state.range(0) == 1;
    const fs::path index = s.dir / (std::string(runs ? "index-runs-" : "index-grams-") +
                                    std::to_string(s.tracks) + ".sqlite");
    double peak = 0;
    for (auto _ : state) {
        removeIndex(index);
        const auto start = Clock::now();
        peak = buildInChild(index, runs);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    yuesheng::service::sqlite::Database db(index, yuesheng::service::sqlite::OpenMode::ReadOnly);
    const double bytes =
        static_cast<double>(db.queryInt("SELECT sum(pgsize) FROM dbstat WHERE name IN "
                                        "('postings', 'counts', 'rare', 'exact')")
                                .value_or(0));
    state.counters["peak_mb"] = peak;
    state.counters["index_B_per_track"] = bytes / static_cast<double>(s.tracks);
    state.counters["tracks"] = static_cast<double>(s.tracks);
    state.counters["threads"] = static_cast<double>(s.threads);
    removeIndex(index);
}
BENCHMARK(BM_IndexBuild)
    ->ArgName("runs")
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
