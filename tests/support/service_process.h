#pragma once
// The yuesheng-service program run as a child process on a free loopback port, stopped
// (SIGTERM, then waited for) when the object goes. For tests and benchmarks.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/http_raw_client.h"

extern char** environ;

namespace yuesheng::test {

/// A port nothing listens on now (the kernel's pick, released again).
inline int freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

class ServiceProcess {
  public:
    /// Runs program with args and "--port N"; its stderr is appended to stderrFile, or
    /// left as this process's own when stderrFile is empty. env ("NAME=value" each) is
    /// set in its environment over this process's own.
    ServiceProcess(const std::string& program, std::vector<std::string> args,
                   const std::string& stderrFile = {}, const std::vector<std::string>& env = {})
        : m_port(freeLoopbackPort()) {
        args.insert(args.begin(), program);
        args.push_back("--port");
        args.push_back(std::to_string(m_port));
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!stderrFile.empty())
            posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<std::string> environment = env;
        for (char** e = environ; *e; ++e) {
            const std::string_view name(*e, std::string_view(*e).find('=') + 1);
            if (std::none_of(env.begin(), env.end(),
                             [&](const std::string& mine) { return mine.starts_with(name); }))
                environment.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        m_started = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServiceProcess() {
        if (!m_started)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool started() const { return m_started; }
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    /// SIGTERM; the exit status once it ended, or nullopt when it did not within bound
    /// (then it is killed).
    std::optional<int> terminate(std::chrono::milliseconds bound) {
        if (!m_started)
            return std::nullopt;
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) != m_pid) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                m_started = false;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_started = false;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    /// Rss, Pss, Pss_Anon and Pss_File from /proc/PID/smaps_rollup, in MB. Pss counts a
    /// page that several mappings share once; Rss counts it in each.
    std::map<std::string, double> memory() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/smaps_rollup");
        std::map<std::string, double> mb;
        for (std::string line; std::getline(in, line);)
            if (const auto colon = line.find(':');
                line.starts_with("Rss:") || line.starts_with("Pss"))
                mb[line.substr(0, colon)] = std::stod(line.substr(colon + 1)) / 1024;
        return mb;
    }

  private:
    int m_port;
    pid_t m_pid = 0;
    bool m_started = false;
};

/// Waits until it answers a request for "/" (about ten seconds at most).
inline bool answering(const ServiceProcess& service) {
    for (int i = 0; i < 400 && service.started(); ++i) {
        if (rawStatus(service.port(), getRequest("/")) == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

} // namespace yuesheng::test
