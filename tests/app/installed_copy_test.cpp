// An installed copy lives in a directory its user cannot write: its lyrics files go to
// the per-user data directory instead, and the workflow works all the same.
#include "window_fixture.h"

#include "platform/lyrics_directory.h"
#include "support/read_only_dir.h"

#include <QDir>
#include <QFile>

namespace yuesheng::test {
namespace {

class InstalledCopy : public WindowTest {
protected:
    void SetUp() override {
        m_savedXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(path("data")));
        ASSERT_TRUE(QDir().mkpath(path("bin")));
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", m_savedXdg); }
    QByteArray m_savedXdg;
};

TEST_F(InstalledCopy, DownloadsIntoThePerUserDirectory) {
    ReadOnlyGuard readOnly(QFile::encodeName(path("bin")).toStdString(), usableReadOnlyWay());
    if (!readOnly.failure().empty())
        GTEST_SKIP() << "cannot make a read-only directory here: " << readOnly.failure();

    const QString lyrics = lyricsDirectory(path("bin") + "/");
    ASSERT_EQ(lyrics, path("data") + "/yuesheng/");
    form = std::make_unique<TForm_main>(FormSettings{service.host(), "/nonexistent", lyrics});
    form->show();

    service.addSong("Moon", "Hill", "[ar:Hill][ti:Moon][00:01.00]Line\n");
    search(QStringLiteral("Moon"), QString());
    ASSERT_TRUE(waitUntil([&] { return form->ListBox1->count() == 1 && pollEnded(); }));
    clickRow(0);
    ASSERT_TRUE(waitUntil([&] { return memo().startsWith(QStringLiteral("[00:00.00]")); }));
    EXPECT_EQ(memo(), QStringLiteral("[00:00.00]Hill-Moon\n[00:01.00]Line"));
    EXPECT_TRUE(QFile::exists(lyrics + "0.lrc"));
    EXPECT_FALSE(QFile::exists(path("bin/0.lrc")));
}

} // namespace
} // namespace yuesheng::test
