#include "desktop_session.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace yuesheng::test {

namespace {

void stop(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

std::string DesktopSession::startAndRead(pid_t& pid, const char* program,
                                         std::initializer_list<const char*> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    // The child's end, kept open across exec at a number of its own.
    const int childEnd = ::fcntl(fds[1], F_DUPFD, 10);
    ::close(fds[1]);
    const std::string fdText = std::to_string(childEnd);
    std::vector<std::string> argv{program};
    for (std::string a : args) {
        if (const auto at = a.find("{fd}"); at != std::string::npos)
            a.replace(at, 4, fdText);
        argv.push_back(a);
    }
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const bool started =
        ::posix_spawnp(&pid, program, &actions, nullptr, cargv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(childEnd);
    std::string line;
    if (!started) {
        pid = 0;
        ::close(fds[0]);
        return line;
    }
    // The line may come without its line end: it has come once nothing follows for a while.
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, line.empty() ? 20000 : 200) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(fds[0]);
    return line;
}

DesktopSession::DesktopSession() {
    // The display number is written once the server accepts connections.
    const std::string display =
        startAndRead(m_display, "Xvfb",
                     {"-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
    if (display.empty()) {
        m_failure = "Xvfb did not start";
        return;
    }
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    const std::string bus = startAndRead(
        m_bus, "dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address={fd}"});
    if (bus.empty()) {
        m_failure = "dbus-daemon did not start";
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

DesktopSession::~DesktopSession() {
    // The accessibility bus goes with the session bus it was started on.
    stop(m_bus);
    stop(m_display);
}

} // namespace yuesheng::test
