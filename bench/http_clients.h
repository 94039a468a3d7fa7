#pragma once
// Clients of a benchmark: keep-alive connections to a server on 127.0.0.1 asking requests
// back to back, each client its own thread, the latency of each answer but the first
// (which also connects) kept in milliseconds.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace yuesheng::bench {

struct ClientsRun {
    std::vector<double> ms;
    int errors = 0; ///< no answer, or one ok() refused
    double answersPerSecond = 0;
};

/// Client c asks targets[(c * 7919 + r) % size] for r = 0 .. perClient - 1.
inline ClientsRun runClients(int port, const std::vector<std::string>& targets, int clients,
                             int perClient, const std::function<bool(int status)>& ok) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> ms(static_cast<std::size_t>(clients));
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(std::chrono::seconds(30));
            for (int r = 0; r < perClient; ++r) {
                const auto t0 = Clock::now();
                const auto res = client.Get(targets[std::size_t(c * 7919 + r) % targets.size()]);
                if (r > 0)
                    ms[std::size_t(c)].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!res || !ok(res->status))
                    errors.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (std::thread& t : threads)
        t.join();
    ClientsRun run;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& v : ms)
        run.ms.insert(run.ms.end(), v.begin(), v.end());
    run.errors = errors.load();
    run.answersPerSecond = clients * perClient / seconds;
    return run;
}

} // namespace yuesheng::bench
