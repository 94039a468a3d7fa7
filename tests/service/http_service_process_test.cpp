// The yuesheng-service program itself on loopback: its Host names, its memory under a
// request that never ends, and its stop on SIGTERM.

#include "http_raw_client.h"
#include "support/http_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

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

class ServiceProcess {
  public:
    explicit ServiceProcess(std::vector<std::string> extraArgs) : m_port(refusedPort()) {
        std::vector<std::string> args{YUESHENG_SERVICE_PROGRAM, "--folder", YUESHENG_SAMPLE_LIBRARY,
                                      "--no-upstream",          "--port",   std::to_string(m_port)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    ~ServiceProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    /// Waits until it answers a request.
    bool ready() const {
        for (int i = 0; i < 400 && m_pid > 0; ++i) {
            if (rawStatus(m_port, getRequest("/")) == 200)
                return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    /// SIGTERM; the exit status once it ended, or nullopt when it did not within bound.
    std::optional<int> terminate(std::chrono::milliseconds bound) {
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }

  private:
    pid_t m_pid = -1;
    int m_port;
};

TEST(ServiceProcess, ServesOnlyItsOwnHostNamesStaysSmallAndStopsOnSigterm) {
    ServiceProcess service({"--host-name", "lyrics.lan"});
    ASSERT_TRUE(service.ready());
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
    EXPECT_LT(peakResidentBytes(service.pid()) - before, 20u << 20);
    ASSERT_GE(out.answer.size(), 12u);
    EXPECT_EQ(std::atoi(out.answer.c_str() + 9), 414);

    // A client in the middle of a request does not hold the stop back.
    RawConnection pending(service.port());
    ASSERT_TRUE(pending.send("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(service.terminate(20s), 0);
}

} // namespace
} // namespace yuesheng::test
