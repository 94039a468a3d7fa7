// An installed copy lives in a directory its user cannot write: its lyrics files go to
// the per-user data directory instead, and the workflow works all the same.
#include "window_fixture.h"

#include "platform/local_service.h"
#include "platform/lyrics_directory.h"
#include "support/read_only_dir.h"

#include <QDir>
#include <QFile>

namespace yuesheng::test {
namespace {

// Runs the window with a bin directory standing for the installed program and a data directory for
// the user's files, both under the test's own directory. XDG_DATA_HOME is pointed there, so the
// real per-user data is not touched.
class InstalledCopy : public WindowTest {
protected:
    // The base class's SetUp is not called: each test builds the form itself, once its directories
    // and service are ready.
    void SetUp() override {
        m_dataHome.emplace("XDG_DATA_HOME", QFile::encodeName(path("data")).toStdString());
        ASSERT_TRUE(QDir().mkpath(path("bin")));
    }
    std::optional<ScopedEnv> m_dataHome;
};

TEST_F(InstalledCopy, DownloadsIntoThePerUserDirectory) {
    ReadOnlyGuard readOnly(QFile::encodeName(path("bin")).toStdString(), usableReadOnlyWay());
    if (!readOnly.failure().empty())
        GTEST_SKIP() << "cannot make a read-only directory here: " << readOnly.failure();

    // The directory must already be read-only here, as that is what makes the answer move from bin
    // to data/yuesheng.
    const QString lyrics = lyricsDirectory(path("bin") + "/");
    ASSERT_EQ(lyrics, path("data") + "/yuesheng/");
    form = std::make_unique<TForm_main>(FormSettings{service.host(), "/nonexistent", lyrics});
    form->show();

    service.addSong("Moon", "Hill", "[ar:Hill][ti:Moon][00:01.00]Line\n");
    search(QStringLiteral("Moon"), QString());
    ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() == 1 && pollEnded(); }));
    clickRow(0);
    ASSERT_TRUE(waitUntil([&] { return memo().startsWith(QStringLiteral("[00:00.00]")); }));
    // The tag line is gone from the memo, and its singer and title have become the heading at time
    // zero.
    EXPECT_EQ(memo(), QStringLiteral("[00:00.00]Hill-Moon\n[00:01.00]Line"));
    EXPECT_TRUE(QFile::exists(lyrics + "0.lrc"));
    EXPECT_FALSE(QFile::exists(path("bin/0.lrc")));
}

TEST_F(InstalledCopy, SearchPressedBeforeItsServiceListensWaitsForIt) {
    // The service reads its folder before it listens: here it takes a second to begin.
    const QString program = path("bin/yuesheng-service");
    // The script stands in for the service program: it sleeps, then exec puts the real service in
    // the shell's own process, with the arguments passed on unchanged.
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nsleep 0.7\nexec '" YUESHENG_SERVICE_PROGRAM "' \"$@\"\n");
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The song is put only in the per-user library, so listing it shows that the service started
    // here reads that folder.
    const QString library = path("data/yuesheng/library/");
    ASSERT_TRUE(QDir().mkpath(library));
    QFile song(library + "Hill-Moon.lrc");
    ASSERT_TRUE(song.open(QIODevice::WriteOnly));
    song.write("[ti:Moon]\n[ar:Hill]\n[00:01.00]Line\n");
    song.close();

    const std::string host = "127.0.0.1:" + std::to_string(refusedPort());
    const auto local = LocalLyricsService::startIfNeeded(host, path("bin"),
                                                         {QStringLiteral("--no-upstream")});
    ASSERT_NE(local, nullptr);
    FormSettings settings{host, "/nonexistent", path("lyrics") + "/"};
    settings.service = local.get();
    form = std::make_unique<TForm_main>(settings);
    form->show();
    search(QStringLiteral("Moon"), QString());
    // Guards the test's own premise: had the service settled before the search, the rest would
    // pass without any waiting having been tested.
    ASSERT_FALSE(local->settled()) << "the search was pressed before the service listened";
    // A message in the memo ends the wait too, so a failed search shows its text in the next check
    // instead of running into the timeout.
    ASSERT_TRUE(waitUntil([&] { return pollEnded() && (form->ListBox1->count() > 0 ||
                                                       !memo().isEmpty()); }));
    EXPECT_TRUE(memo().isEmpty()) << memo().toStdString();
    ASSERT_EQ(form->ListBox1->count(), 1);
    EXPECT_EQ(form->ListBox1->item(0)->text(), QStringLiteral("下载:Moon Hill"));
}

} // namespace
} // namespace yuesheng::test
