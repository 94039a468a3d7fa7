// The real yuesheng-service program over a folder, with its index in a file of the test's:
// stopped and started again, it answers from that file at once, and it finds changes while
// it runs.
#include "lyric_index_fixture.h"
#include "support/service_process.h"

#include <httplib.h>

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

// The service over folder with its index in index, and GET of a target once it listens.
class Service {
  public:
    Service(const fs::path& folder, const fs::path& index, const fs::path& log)
        : m_process(YUESHENG_SERVICE_PROGRAM,
                    {"--folder", folder.string(), "--index", index.string(), "--no-upstream"},
                    log.string()) {}
    bool started() const { return m_process.started(); }
    /// The body of GET target (empty when it is not a 200).
    std::string get(const std::string& target) {
        httplib::Client client("127.0.0.1", m_process.port());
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

  private:
    test::ServiceProcess m_process;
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
        Service service(folder.path(), index, log);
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
        Service service(folder.path(), index, log);
        const std::string page = service.get("/lyric.so?query=morning");
        EXPECT_NE(page.find("Morning Road"), std::string::npos) << page;
        EXPECT_EQ(firstLrcLink(page), link);
    }
    fs::rename(away, folder.path());

    Service service(folder.path(), index, log);
    EXPECT_EQ(service.get(link), morning);
    folder.write("b.lrc", lrc("Evening Star", "Valley"));
    EXPECT_TRUE(eventually([&] {
        return service.get("/lyric.so?query=evening").find("Evening Star") != std::string::npos;
    }));
}

} // namespace
} // namespace yuesheng::service
