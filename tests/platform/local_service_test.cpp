#include "platform/local_service.h"
#include "support/http_fixture.h"
#include "support/scoped_env.h"
#include "support/upstream_stand_in.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <httplib.h>
#include <optional>
#include <string>

namespace yuesheng {
namespace {

using test::HttpFixture;
using test::refusedPort;
using test::ScopedEnv;
using test::UpstreamStandIn;
using test::waitUntil;

class LocalLyricsServiceStart : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        // Set before a test starts a service, so that libraryDir() below names the folder the
        // service uses and the real data folder of the user stays untouched.
        m_dataHome.emplace("XDG_DATA_HOME", QFile::encodeName(path("data")).toStdString());
        ASSERT_TRUE(QDir().mkpath(programDir()));
        // startIfNeeded looks for a program of exactly this name in the directory it is given, so
        // the link makes programDir() look like an installed program's directory.
        ASSERT_TRUE(QFile::link(QStringLiteral(YUESHENG_SERVICE_PROGRAM),
                                programDir() + QStringLiteral("yuesheng-service")));
    }

    QString path(const QString& relative) const { return m_tmp.filePath(relative); }
    // Ends in a slash because file names are appended to it directly, here and in the directories
    // passed to startIfNeeded.
    QString programDir() const { return path("program") + u'/'; }
    QString libraryDir() const { return path("data") + QStringLiteral("/yuesheng/library/"); }

    /// The service's answer to a search, "" when nothing answered.
    static std::string search(int port, const std::string& query) {
        // The query goes into the address without escaping, so callers pass plain ASCII words. No
        // connection and a status other than 200 both give the empty string.
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(20);
        const auto res = client.Get("/lyric.so?query=" + query);
        return res && res->status == 200 ? res->body : std::string();
    }

    /// A directory holding a yuesheng-service of the given text and permissions.
    QString programDirWith(const QString& name, const QByteArray& text,
                           QFile::Permissions permissions) const {
        const QString dir = path(name) + u'/';
        QDir().mkpath(dir);
        QFile program(dir + QStringLiteral("yuesheng-service"));
        if (program.open(QIODevice::WriteOnly))
            program.write(text);
        // Closed before anyone runs it: the text must be on disk, and Linux refuses to execute a
        // file that is still open for writing.
        program.close();
        program.setPermissions(permissions);
        return dir;
    }

    QTemporaryDir m_tmp;
    // Filled in SetUp after the temporary directory is known to be valid. Members are destroyed in
    // reverse order, so it also goes before the directory is removed.
    std::optional<ScopedEnv> m_dataHome;
    // The upstream the started services ask, instead of the public database.
    UpstreamStandIn m_upstream;
    // Must stay below m_upstream: members are initialised in the order of their declaration, and
    // this one calls url() on it.
    const QStringList m_upstreamArguments{QStringLiteral("--upstream"),
                                          QString::fromStdString(m_upstream.url())};
};

TEST_F(LocalLyricsServiceStart, StartsTheServiceOverTheUsersFolderAndStopsIt) {
    // Nothing listens on this port, which is what makes startIfNeeded start a service instead of
    // leaving the port to its owner.
    const int port = refusedPort();
    auto service = LocalLyricsService::startIfNeeded("127.0.0.1:" + std::to_string(port),
                                                     programDir(), m_upstreamArguments);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->port(), port);
    EXPECT_EQ(service->folder(), libraryDir());
    EXPECT_TRUE(QFileInfo(libraryDir()).isDir()) << "created with its parents";
    EXPECT_TRUE(QDir(libraryDir()).isEmpty());

    // Returned as soon as it runs; it is settled once it listens.
    bool told = false;
    // Declared after told, so when a failed ASSERT leaves the test early the context is destroyed
    // first, while the flag the callback writes still exists.
    QObject context;
    service->whenSettled(&context, [&] { told = true; });
    ASSERT_TRUE(waitUntil([&] { return told; }));
    EXPECT_TRUE(service->settled());
    EXPECT_TRUE(service->listening());
    // The library folder was just seen to be empty, so this title can only have come through the
    // upstream, and the count below shows that one search asked it once.
    const std::string page = search(port, "x");
    EXPECT_NE(page.find("Moon Light"), std::string::npos) << page;
    EXPECT_EQ(m_upstream.searches(), 1);

    // Read before the reset, since the object that knows the process id is gone afterwards.
    const qint64 pid = service->processId();
    ASSERT_GT(pid, 0);
    service.reset();
    EXPECT_FALSE(acceptsConnections(port, 300));
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but was not waited for still counts as existing and would give 0, so -1 with ESRCH proves
    // that it was reaped too.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1) << "the child is gone and reaped";
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(LocalLyricsServiceStart, ServesTheSongsAlreadyInTheFolder) {
    ASSERT_TRUE(QDir().mkpath(libraryDir()));
    // Written before the service starts, so the search below succeeds only if files already in the
    // folder are picked up.
    QFile song(libraryDir() + QStringLiteral("Hill Singer-Valley Song.lrc"));
    ASSERT_TRUE(song.open(QIODevice::WriteOnly));
    song.write("[ti:Valley Song]\n[ar:Hill Singer]\n[00:01.00]over the valley\n");
    song.close();

    const int port = refusedPort();
    const auto service = LocalLyricsService::startIfNeeded("localhost:" + std::to_string(port),
                                                           programDir(), m_upstreamArguments);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(waitUntil([&] { return service->settled(); }));
    const std::string page = search(port, "valley");
    EXPECT_NE(page.find("Valley Song"), std::string::npos) << page;
    EXPECT_NE(page.find("Hill Singer"), std::string::npos) << page;
}

TEST_F(LocalLyricsServiceStart, PortAlreadyTakenStartsNothing) {
    HttpFixture taken;
    // Answers the same path as the real service but with a fixed text, so the last check can tell
    // which of the two owns the port.
    taken.server().Get("/lyric.so", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("the other service", "text/plain");
    });
    taken.start();

    EXPECT_EQ(LocalLyricsService::startIfNeeded(taken.host(), programDir(), m_upstreamArguments),
              nullptr);
    EXPECT_FALSE(QFileInfo::exists(path("data"))) << "nothing was prepared either";
    EXPECT_EQ(search(taken.port(), "x"), "the other service");
}

TEST_F(LocalLyricsServiceStart, StartsNothingWithoutALoopbackPortOrAProgram) {
    // All rows share this one port, so a single check after the loop shows that none of them left
    // a service behind.
    const std::string port = std::to_string(refusedPort());
    const QString empty = path("empty") + u'/';
    ASSERT_TRUE(QDir().mkpath(empty));
    // The file exists and can be read but has no execute permission, so finding the name alone
    // must not be enough.
    const QString notExecutable = programDirWith(QStringLiteral("plain"), "#!/bin/sh\n",
                                                 QFile::ReadOwner | QFile::WriteOwner);

    struct Row {
        const char* name;
        std::string host;
        QString programDirectory;
    };
    // Each row breaks one condition and keeps the others valid, so the null result can be traced
    // to it. 65536 is one above the highest port, and the row with the trailing x fails only if
    // the whole text after the colon has to be a number.
    const Row rows[] = {
        {"another machine's address", "192.0.2.1:" + port, programDir()},
        {"a name other than localhost", "lyrics.example:" + port, programDir()},
        {"a loopback address other than 127.0.0.1", "127.0.0.2:" + port, programDir()},
        {"no port", "127.0.0.1", programDir()},
        {"port 0", "127.0.0.1:0", programDir()},
        {"port out of range", "127.0.0.1:65536", programDir()},
        {"port not a number", "127.0.0.1:" + port + "x", programDir()},
        {"empty host", "", programDir()},
        {"no yuesheng-service beside the program", "127.0.0.1:" + port, empty},
        {"a yuesheng-service that cannot run", "127.0.0.1:" + port, notExecutable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(
            LocalLyricsService::startIfNeeded(row.host, row.programDirectory, m_upstreamArguments),
            nullptr);
    }
    EXPECT_FALSE(acceptsConnections(std::stoi(port), 300));
}

TEST_F(LocalLyricsServiceStart, AServiceThatStopsBeforeItListensSettlesAtOnce) {
    const QString exitsAtOnce =
        programDirWith(QStringLiteral("exits"), "#!/bin/sh\nexit 1\n",
                       QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The script does start, so an object comes back instead of null. That it ended is learned
    // only afterwards, through settled() with listening() false.
    const auto service = LocalLyricsService::startIfNeeded(
        "127.0.0.1:" + std::to_string(refusedPort()), exitsAtOnce, m_upstreamArguments);
    ASSERT_NE(service, nullptr);
    // Well before the 2 s limit: no search waits on a service that is gone.
    ASSERT_TRUE(waitUntil([&] { return service->settled(); }, 1500));
    EXPECT_FALSE(service->listening());
}

TEST_F(LocalLyricsServiceStart, ASlowServiceIsKeptAndStillStoppedAtTheEnd) {
    // Indexing a large folder comes before listening: the wait ends, the service stays.
    const QString slow = programDirWith(QStringLiteral("slow"), "#!/bin/sh\nexec sleep 60\n",
                                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The script uses exec, so sleep takes over the shell's process id. The id checked below is
    // therefore the long-running process itself, not a shell with a child that could outlive it.
    auto service = LocalLyricsService::startIfNeeded("127.0.0.1:" + std::to_string(refusedPort()),
                                                     slow, m_upstreamArguments);
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(service->settled()) << "the call does not wait for it";
    ASSERT_TRUE(waitUntil([&] { return service->settled(); }));
    EXPECT_FALSE(service->listening());
    const qint64 pid = service->processId();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "still running";
    service.reset();
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

} // namespace
} // namespace yuesheng
