// The folder index measured through the real yuesheng-service program over a generated
// folder (100,000 LRC files unless told): first build, restart to first answer, memory when
// idle and after load, how soon a new file is found (idle and under load), and the latency
// of each kind of query under many concurrent clients; and the cost of the folding of
// matching alone, per song indexed and per query. Not run in CI.
//
//   folder_index_bench [--files N] [--dir DIR] [--clients N] [--seconds S]
//
// The folder is generated once into DIR (default /tmp/yuesheng-bench-v2-<N>) and kept; the
// index goes beside it and is removed at the start, so the first build is measured too.

#include "latency.h"
#include "store/query.h"
#include "store/text_forms.h"
#include "support/percent_encoded.h"
#include "support/service_process.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
}

// Titles and singers: two in three of CJK characters (from 2,500 of them), the rest of
// English words (from 500 of them).
struct Names {
    std::mt19937 rng{20261221};
    std::vector<std::string> chars, words;
    Names() {
        for (char32_t c = 0x4E00; c < 0x4E00 + 2500; ++c)
            chars.push_back(utf8(c));
        std::uniform_int_distribution<int> letter(0, 25), length(4, 7);
        for (int i = 0; i < 500; ++i) {
            std::string w;
            for (int n = length(rng); n > 0; --n)
                w += static_cast<char>('a' + letter(rng));
            words.push_back(w);
        }
    }
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    }
    std::string cjk(std::size_t min, std::size_t max) {
        std::string s;
        for (std::size_t i = 0, n = min + pick(max - min + 1); i < n; ++i)
            s += chars[pick(chars.size())];
        return s;
    }
    std::string english(std::size_t min, std::size_t max) {
        std::string s;
        for (std::size_t i = 0, n = min + pick(max - min + 1); i < n; ++i)
            s += (s.empty() ? "" : " ") + words[pick(words.size())];
        return s;
    }
    std::pair<std::string, std::string> song() {
        if (pick(3) < 2)
            return {cjk(2, 6), cjk(2, 3)};
        return {english(1, 4), english(1, 2)};
    }
};

std::string lrcText(const std::string& title, const std::string& singer) {
    return "[ti:" + title + "]\n[ar:" + singer + "]\n[00:01.00]" + title + "\n[00:05.00]" + singer +
           "\n";
}

void generate(const fs::path& dir, std::size_t files) {
    const fs::path done = dir / ".complete";
    if (fs::exists(done))
        return;
    fs::remove_all(dir);
    fs::create_directories(dir);
    Names names;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < files; ++i) {
        const auto [title, singer] = names.song();
        std::ofstream(dir / ("song" + std::to_string(i) + ".lrc"), std::ios::binary)
            << lrcText(title, singer);
    }
    std::ofstream(done) << files;
    std::cout << "generated " << files << " files in " << msSince(start) / 1000 << " s\n";
}

// The service over folder with its index in index; its stderr is dropped.
yuesheng::test::ServiceProcess startService(const fs::path& folder, const fs::path& index) {
    return {YUESHENG_SERVICE_PROGRAM,
            {"--folder", folder.string(), "--index", index.string(), "--no-upstream"},
            "/dev/null"};
}

std::string memoryText(const yuesheng::test::ServiceProcess& service) {
    std::map<std::string, double> mb = service.memory();
    return "RSS " + std::to_string(mb["Rss"]) + " MB, PSS " + std::to_string(mb["Pss"]) +
           " MB (anonymous " + std::to_string(mb["Pss_Anon"]) + ", file " +
           std::to_string(mb["Pss_File"]) + ")";
}

std::string target(const std::string& query) {
    return "/lyric.so?query=" + yuesheng::test::percentEncoded(query);
}

// True once a search for query lists a song (the page repeats the query in any case).
bool listsASong(httplib::Client& client, const std::string& query) {
    const auto res = client.Get(target(query));
    return res && res->status == 200 && res->body.find("/lrc/") != std::string::npos;
}

double firstAnswerMs(int port, Clock::time_point start) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    for (;;) {
        if (const auto res = client.Get(target("zz")); res && res->status == 200)
            return msSince(start);
        if (msSince(start) > 120'000)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// How long until a file written now is listed (polling every 5 ms).
double newFileFoundMs(const fs::path& folder, int port, int n) {
    httplib::Client client("127.0.0.1", port);
    const std::string title = "freshsong" + std::to_string(n) + "x";
    const auto start = Clock::now();
    std::ofstream(folder / ("fresh-" + std::to_string(n) + ".lrc")) << lrcText(title, "Bench");
    while (!listsASong(client, title)) {
        if (msSince(start) > 30'000)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return msSince(start);
}

struct Load {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<double>> latencies;
    std::atomic<long> failures{0};
    /// Each client asks back to back (pause 0), or one query every pause, the clients
    /// spread over it.
    Load(int port, int clients, std::vector<std::string> queries,
         std::chrono::milliseconds pause = {})
        : latencies(clients) {
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([this, port, c, clients, queries, pause] {
                httplib::Client client("127.0.0.1", port);
                client.set_keep_alive(true);
                client.set_read_timeout(std::chrono::seconds(30));
                auto due = Clock::now() + pause * c / clients;
                for (std::size_t i = c; !stop; ++i) {
                    if (pause.count() > 0) {
                        std::this_thread::sleep_until(due);
                        due += pause;
                    }
                    const auto t = Clock::now();
                    const auto res = client.Get(target(queries[i % queries.size()]));
                    if (!res || res->status != 200)
                        ++failures;
                    latencies[c].push_back(msSince(t));
                }
            });
    }
    std::vector<double> finish() {
        stop = true;
        for (auto& t : threads)
            t.join();
        std::vector<double> all;
        for (const auto& l : latencies)
            all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        return all;
    }
};

// The folding of matching alone, in this process: per song (its title and singer, as the
// indexer folds them) and per query (as a search folds it).
void printFoldingCost(std::size_t files,
                      const std::map<std::string, std::vector<std::string>>& queries) {
    using yuesheng::service::foldedText;
    auto start = Clock::now();
    yuesheng::service::loadTextForms(false); // as the program without the upstream
    const double loadMs = msSince(start);
    Names songs; // the same seed: the songs generated
    std::vector<std::pair<std::string, std::string>> all;
    for (std::size_t i = 0; i < files; ++i)
        all.push_back(songs.song());
    std::size_t bytes = 0;
    start = Clock::now();
    for (const auto& [title, singer] : all)
        bytes += foldedText(title).size() + foldedText(singer).size();
    const double perSongUs = msSince(start) * 1000 / static_cast<double>(files);
    std::size_t asked = 0;
    start = Clock::now();
    for (const auto& [kind, list] : queries)
        for (const std::string& q : list) {
            bytes += foldedText(q).size();
            ++asked;
        }
    const double perQueryUs = msSince(start) * 1000 / static_cast<double>(asked);
    std::cout << "folding: " << perSongUs << " us per song (title and singer), " << perQueryUs
              << " us per query; tables loaded in " << loadMs << " ms (" << bytes
              << " bytes folded)\n";
}

} // namespace

using yuesheng::bench::percentile;

int main(int argc, char** argv) {
    std::size_t files = 100'000;
    int clients = 200;
    double seconds = 5;
    fs::path dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--files")
            files = std::stoul(argv[i + 1]);
        else if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--clients")
            clients = std::stoi(argv[i + 1]);
        else if (a == "--seconds")
            seconds = std::stod(argv[i + 1]);
    }
    if (dir.empty())
        dir = "/tmp/yuesheng-bench-v2-" + std::to_string(files);
    const fs::path folder = dir / "folder";
    const fs::path index = dir / "index.sqlite";
    generate(folder, files);
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("fresh-"))
            fs::remove(e.path());
    std::ofstream(folder / "zzzz-sentinel.lrc") << lrcText("sentinelsongzz", "Bench");
    for (const char* suffix : {"", "-wal", "-shm", ".broken", ".broken-wal"})
        fs::remove(index.string() + suffix);

    Names names; // the same seed: the queries come from the songs generated
    std::map<std::string, std::vector<std::string>> queries;
    for (int i = 0; i < 200; ++i) {
        queries["one word"].push_back(names.words[names.pick(names.words.size())]);
        queries["two words"].push_back(names.english(2, 2));
        queries["one CJK character"].push_back(names.cjk(1, 1));
        queries["two CJK characters"].push_back(names.cjk(2, 2));
        queries["no match"].push_back("nomatch" + std::to_string(i));
    }

    printFoldingCost(files, queries);

    std::signal(SIGPIPE, SIG_IGN);
    {
        const auto start = Clock::now();
        const auto service = startService(folder, index);
        const int port = service.port();
        const double first = firstAnswerMs(port, start);
        httplib::Client client("127.0.0.1", port);
        // The folder's last name: the pass reads the folder in name order.
        while (!listsASong(client, "sentinelsongzz") && msSince(start) < 600'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::cout << "first build: first answer after " << first << " ms, all " << files
                  << " files after " << msSince(start) / 1000 << " s; index "
                  << fs::file_size(index) / (1 << 20) << " MB\n";
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }

    const auto start = Clock::now();
    const auto service = startService(folder, index);
    const int port = service.port();
    std::cout << "restart: first answer after " << firstAnswerMs(port, start) << " ms\n";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::cout << "memory idle: " << memoryText(service) << "\n";
    std::cout << "new file found (idle): " << newFileFoundMs(folder, port, 1) << " ms\n";

    struct Run {
        int clients;
        std::chrono::milliseconds pause;
        const char* how;
    };
    for (const Run run : {Run{1, {}, "back to back"}, Run{clients, {}, "back to back"},
                          Run{clients, std::chrono::milliseconds(25), "each every 25 ms"}})
        for (const auto& [kind, list] : queries) {
            const int n = run.clients;
            Load load(port, n, list, run.pause);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const std::vector<double> l = load.finish();
            std::cout << kind << " at " << n << " clients " << run.how << ": " << l.size() / seconds
                      << " answers/s, p50 " << percentile(l, 0.5) << " ms, p99 "
                      << percentile(l, 0.99) << " ms, max " << l.back() << " ms, failures "
                      << load.failures << '\n';
        }
    {
        Load load(port, 50, queries["one CJK character"]);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double worst = 0;
        for (int n = 2; n < 7; ++n)
            worst = std::max(worst, newFileFoundMs(folder, port, n));
        load.finish();
        std::cout << "new file found under 50 clients: worst of 5 " << worst << " ms\n";
    }
    std::cout << "memory after load: " << memoryText(service) << "\n";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::cout << "memory idle after load: " << memoryText(service) << "\n";
    return 0;
}
