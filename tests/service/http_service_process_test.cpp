// The yuesheng-service program itself on loopback: its Host names, its memory under a
// request that never ends, and its stop on SIGTERM.

#include "support/http_raw_client.h"
#include "support/service_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace yuesheng::test {
namespace {

using namespace std::chrono_literals;

// The peak resident memory of a process so far, from /proc/PID/status.
std::size_t peakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// The program over the sample library, without the public database.
ServiceProcess sampleService(std::vector<std::string> extraArgs) {
    std::vector<std::string> args{"--folder", YUESHENG_SAMPLE_LIBRARY, "--no-upstream"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return {YUESHENG_SERVICE_PROGRAM, std::move(args)};
}

TEST(ServiceProcess, ServesOnlyItsOwnHostNamesStaysSmallAndStopsOnSigterm) {
    ServiceProcess service = sampleService({"--host-name", "lyrics.lan"});
    ASSERT_TRUE(answering(service));
    const std::string port = std::to_string(service.port());
    struct Row {
        std::string host;
        int status;
    };
    const Row rows[] = {
        {"127.0.0.1:" + port, 200}, {"lyrics.lan:" + port, 200}, {"rebound.example:" + port, 421}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(rawStatus(service.port(), "GET /lyric.so?query=moon HTTP/1.1\r\nHost: " +
                                                row.host + "\r\nConnection: close\r\n\r\n"),
                  row.status);
    }

    const std::size_t before = peakResidentBytes(service.pid());
    const FloodOutcome out =
        flood(service.port(), "GET /lyric.so?query=", std::string(65536, 'a'), 200u << 20);
    // The kernel's counts of a many-threaded process are summed lazily: the peak read later
    // may come out a few pages below the one read before.
    const std::size_t after = peakResidentBytes(service.pid());
    EXPECT_LT(after > before ? after - before : 0, 20u << 20);
    ASSERT_GE(out.answer.size(), 12u);
    EXPECT_EQ(std::atoi(out.answer.c_str() + 9), 414);

    // A client in the middle of a request does not hold the stop back.
    RawConnection pending(service.port());
    ASSERT_TRUE(pending.send("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(service.terminate(20s), 0);
}

} // namespace
} // namespace yuesheng::test
