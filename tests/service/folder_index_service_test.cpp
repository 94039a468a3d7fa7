// The real yuesheng-service program over a folder, with its index in a file of the test's:
// stopped and started again, it answers from that file at once, and it finds changes while
// it runs.
#include "lyric_index_fixture.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

// A port nothing listens on now (the kernel's pick, released again).
int freePort() {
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
    ServiceProcess(const fs::path& folder, const fs::path& index, const fs::path& log)
        : m_port(freePort()) {
        const std::vector<std::string> args = {
            YUESHENG_SERVICE_PROGRAM, "--folder", folder.string(),        "--index",
            index.string(),           "--port",   std::to_string(m_port), "--no-upstream"};
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        m_ok = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServiceProcess() {
        if (!m_ok)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    /// The body of GET target once the service listens (empty when it never answers).
    std::string get(const std::string& target) {
        httplib::Client client("127.0.0.1", m_port);
        client.set_connection_timeout(std::chrono::seconds(1));
        client.set_read_timeout(std::chrono::seconds(10));
        std::string body;
        eventually([&] {
            const auto res = client.Get(target);
            if (res && res->status == 200)
                body = res->body;
            return res != nullptr;
        });
        return body;
    }
    bool started() const { return m_ok; }

  private:
    int m_port;
    pid_t m_pid = 0;
    bool m_ok = false;
};

// The path of the first LRC link on a search page.
std::string firstLrcLink(const std::string& page) {
    const auto at = page.find("/lrc/");
    if (at == std::string::npos)
        return {};
    return page.substr(at, page.find('"', at) - at);
}

TEST(FolderIndexService, ARestartedServiceAnswersFromItsIndexAndFindsChangesWhileItRuns) {
    test::TempFolder folder, cache;
    const std::string morning = lrc("Morning Road", "Valley");
    folder.write("a.lrc", morning);
    const fs::path index = cache.path() / "index.sqlite";
    const fs::path log = cache.path() / "service.log";
    std::string link;
    {
        ServiceProcess service(folder.path(), index, log);
        ASSERT_TRUE(service.started());
        const std::string page = service.get("/lyric.so?query=morning");
        EXPECT_NE(page.find("Morning Road"), std::string::npos) << page;
        link = firstLrcLink(page);
        EXPECT_EQ(service.get(link), morning);
    }
    EXPECT_TRUE(fs::exists(index));

    // Without its folder, the service still lists what its index holds.
    const fs::path away = folder.path().string() + "-away";
    fs::rename(folder.path(), away);
    {
        ServiceProcess service(folder.path(), index, log);
        const std::string page = service.get("/lyric.so?query=morning");
        EXPECT_NE(page.find("Morning Road"), std::string::npos) << page;
        EXPECT_EQ(firstLrcLink(page), link);
    }
    fs::rename(away, folder.path());

    ServiceProcess service(folder.path(), index, log);
    EXPECT_EQ(service.get(link), morning);
    folder.write("b.lrc", lrc("Evening Star", "Valley"));
    EXPECT_TRUE(eventually([&] {
        return service.get("/lyric.so?query=evening").find("Evening Star") != std::string::npos;
    }));
}

} // namespace
} // namespace yuesheng::service
