/*
 * Checks which directory is chosen for lyrics files: the program's own if a file can really be
 * created there, otherwise a yuesheng directory below the user's data home, which is created on
 * demand. The fixture points HOME and XDG_DATA_HOME into a temporary directory, so both the
 * configured place and the default one can be inspected. The choice is made afresh on each call,
 * so a test may change the environment or the permissions between calls.
 */
#include "platform/lyrics_directory.h"
#include "support/read_only_dir.h"
#include "support/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace yuesheng {
namespace {

using test::canCreateFileIn;
using test::nameOf;
using test::ReadOnlyGuard;
using test::ReadOnlyWay;
using test::ScopedEnv;

class LyricsDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(QDir().mkpath(path("program")));
        ASSERT_TRUE(QDir().mkpath(path("home")));
        m_home.emplace("HOME", QFile::encodeName(path("home")).toStdString());
        // The data directory is named but not created, so its existence after a call shows whether
        // the per-user directory was made.
        m_dataHome.emplace("XDG_DATA_HOME", QFile::encodeName(path("data")).toStdString());
    }

    QString path(const QString& relative) const { return m_tmp.filePath(relative); }
    QString programDir() const { return path("program") + u'/'; }

    QTemporaryDir m_tmp;
    // HOME is redirected too because the default data home lies below it when XDG_DATA_HOME is
    // unset, empty or relative.
    std::optional<ScopedEnv> m_home, m_dataHome;
};

TEST_F(LyricsDirectoryTest, WritableProgramDirectoryIsUsedAsGiven) {
    EXPECT_EQ(lyricsDirectory(programDir()), programDir());
    // The probe file is gone again, and no per-user directory was made.
    EXPECT_TRUE(
        QDir(programDir())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            .isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path("data")));
}

TEST_F(LyricsDirectoryTest, PermissionBitsAloneDoNotDecide) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root writes through permission bits";
    // Mode 0555 denies writing to everyone by its bits, yet root can still create files. Getting
    // the program directory back shows that the choice rests on trying to write and not on reading
    // the mode.
    ASSERT_EQ(::chmod(QFile::encodeName(path("program")).constData(), 0555), 0);
    EXPECT_EQ(lyricsDirectory(programDir()), programDir());
    ::chmod(QFile::encodeName(path("program")).constData(), 0755);
}

class ReadOnlyProgramDirectoryTest : public LyricsDirectoryTest,
                                     public ::testing::WithParamInterface<ReadOnlyWay> {};

TEST_P(ReadOnlyProgramDirectoryTest, FallsBackToCreatedUserDirectory) {
    // Keeps the directory read-only until the test ends, so both calls below see the same state.
    // Some ways need privileges or support from the file system, hence the skip when the guard
    // reports a failure.
    ReadOnlyGuard readOnly(QFile::encodeName(path("program")).toStdString(), GetParam());
    if (!readOnly.failure().empty())
        GTEST_SKIP() << "cannot make a read-only directory this way here: " << readOnly.failure();

    const QString expected = path("data") + QStringLiteral("/yuesheng/");
    EXPECT_EQ(lyricsDirectory(programDir()), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
    EXPECT_TRUE(canCreateFileIn(QFile::encodeName(expected).toStdString()));
    // Once it exists it is simply used again.
    EXPECT_EQ(lyricsDirectory(programDir()), expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, ReadOnlyProgramDirectoryTest,
                         ::testing::Values(ReadOnlyWay::Mount, ReadOnlyWay::Immutable,
                                           ReadOnlyWay::NoWritePermission),
                         [](const ::testing::TestParamInfo<ReadOnlyWay>& info) {
                             // The returned text becomes the suffix of the test name, where
                             // GoogleTest accepts only letters, digits and underscores.
                             return std::string(nameOf(info.param));
                         });

// A program directory that does not exist cannot take files either, which lets the
// rows below look only at where the per-user directory ends up.
TEST_F(LyricsDirectoryTest, UserDirectoryFollowsXdgDataHome) {
    struct Row {
        const char* name;
        // Three states have to stay apart: nullopt removes the variable, an empty string sets it
        // to nothing, and other text is a path.
        std::optional<QString> xdgDataHome; // relative to the temporary directory
        QString expected;
    };
    // The first row needs several missing parents to be created. The second expects data/yuesheng/
    // with a single slash, although the variable already ends in one.
    const std::vector<Row> rows = {
        {"set, parents created", QStringLiteral("deep/er/data"),
         QStringLiteral("deep/er/data/yuesheng/")},
        {"set with a trailing slash", QStringLiteral("data/"), QStringLiteral("data/yuesheng/")},
        {"unset: ~/.local/share", std::nullopt, QStringLiteral("home/.local/share/yuesheng/")},
        {"empty: ~/.local/share", QString(), QStringLiteral("home/.local/share/yuesheng/")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The optional is tested before its content, because QString() inside it is a value: the
        // variable is then set but empty, which is a different case from unset.
        if (!row.xdgDataHome)
            m_dataHome->set(std::nullopt);
        else if (row.xdgDataHome->isEmpty())
            m_dataHome->set(std::string());
        else
            m_dataHome->set(QFile::encodeName(path(*row.xdgDataHome)).toStdString());

        const QString expected = path(row.expected);
        EXPECT_EQ(lyricsDirectory(path("missing") + u'/'), expected);
        EXPECT_TRUE(QFileInfo(expected).isDir());
    }
}

TEST_F(LyricsDirectoryTest, RelativeXdgDataHomeIsIgnored) {
    // Counts as if the variable were not set. Used as it is, the path would depend on the working
    // directory, which is where the last check looks for a stray directory.
    m_dataHome->set("relative/data");
    EXPECT_EQ(lyricsDirectory(path("missing") + u'/'),
              path("home") + QStringLiteral("/.local/share/yuesheng/"));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("relative")));
}

TEST_F(LyricsDirectoryTest, UncreatableUserDirectoryIsStillReturned) {
    // Root writes through permission bits and needs a read-only mount to be refused, while an
    // ordinary user cannot mount but is stopped by the bits.
    ReadOnlyGuard readOnly(QFile::encodeName(path("program")).toStdString(),
                           ::geteuid() == 0 ? ReadOnlyWay::Mount : ReadOnlyWay::NoWritePermission);
    if (!readOnly.failure().empty())
        GTEST_SKIP() << "cannot make a read-only directory here: " << readOnly.failure();
    // The per-user directory would have to be made inside the read-only one.
    m_dataHome->set(QFile::encodeName(path("program/data")).toStdString());
    const QString expected = path("program/data/yuesheng/");
    // The caller gets a path and no sign of the failure, so a returned directory need not exist.
    EXPECT_EQ(lyricsDirectory(programDir()), expected);
    EXPECT_FALSE(QFileInfo::exists(expected));
}

} // namespace
} // namespace yuesheng
