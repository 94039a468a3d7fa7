#include "platform/lyrics_directory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yuesheng {
namespace {

// Ways to make a directory refuse new files. Tests here often run as root, whom
// permission bits do not stop, so a read-only mount and the immutable flag stand in.
enum class ReadOnlyWay { Mount, Immutable, NoWritePermission };

const char* nameOf(ReadOnlyWay way) {
    switch (way) {
    case ReadOnlyWay::Mount:
        return "ReadOnlyMount";
    case ReadOnlyWay::Immutable:
        return "ImmutableDirectory";
    case ReadOnlyWay::NoWritePermission:
        return "NoWritePermission";
    }
    return "Unknown";
}

[[maybe_unused]] void PrintTo(ReadOnlyWay way, std::ostream* os) {
    *os << nameOf(way);
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool canCreateFileIn(const std::string& dir) {
    const std::string path = dir + "/probe-from-test";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

bool setImmutable(const std::string& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0; // the kernel reads an int here, whatever the macro's type says
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// Makes a directory read-only for the user running the test, and undoes it.
class ReadOnlyGuard {
  public:
    ReadOnlyGuard(std::string dir, ReadOnlyWay way) : m_dir(std::move(dir)), m_way(way) {
        m_failure = apply();
        if (m_failure.empty() && canCreateFileIn(m_dir))
            m_failure = "the directory still takes new files";
    }
    ~ReadOnlyGuard() {
        if (!m_applied)
            return;
        switch (m_way) {
        case ReadOnlyWay::Mount:
            ::umount2(m_dir.c_str(), MNT_DETACH);
            break;
        case ReadOnlyWay::Immutable:
            setImmutable(m_dir, false);
            break;
        case ReadOnlyWay::NoWritePermission:
            ::chmod(m_dir.c_str(), 0755);
            break;
        }
    }
    ReadOnlyGuard(const ReadOnlyGuard&) = delete;
    ReadOnlyGuard& operator=(const ReadOnlyGuard&) = delete;

    /// Empty when the directory now refuses new files; else why it could not be done here.
    const std::string& failure() const { return m_failure; }

  private:
    std::string apply() {
        switch (m_way) {
        case ReadOnlyWay::Mount:
            if (::mount("yuesheng-test", m_dir.c_str(), "tmpfs",
                        MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k") != 0)
                return errnoText("read-only tmpfs mount");
            break;
        case ReadOnlyWay::Immutable:
            if (!setImmutable(m_dir, true))
                return errnoText("immutable flag");
            break;
        case ReadOnlyWay::NoWritePermission:
            if (::geteuid() == 0)
                return "root writes through permission bits";
            if (::chmod(m_dir.c_str(), 0555) != 0)
                return errnoText("chmod");
            break;
        }
        m_applied = true;
        return {};
    }

    std::string m_dir;
    ReadOnlyWay m_way;
    bool m_applied = false;
    std::string m_failure;
};

class LyricsDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        for (const char* name : {"XDG_DATA_HOME", "HOME"})
            m_savedEnv.push_back({name, qEnvironmentVariableIsSet(name)
                                            ? std::optional(qgetenv(name))
                                            : std::nullopt});
        ASSERT_TRUE(QDir().mkpath(path("program")));
        ASSERT_TRUE(QDir().mkpath(path("home")));
        qputenv("HOME", QFile::encodeName(path("home")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(path("data")));
    }
    void TearDown() override {
        for (const auto& [name, value] : m_savedEnv) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }

    QString path(const QString& relative) const { return m_tmp.filePath(relative); }
    QString programDir() const { return path("program") + u'/'; }

    QTemporaryDir m_tmp;
    std::vector<std::pair<const char*, std::optional<QByteArray>>> m_savedEnv;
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
    ASSERT_EQ(::chmod(QFile::encodeName(path("program")).constData(), 0555), 0);
    EXPECT_EQ(lyricsDirectory(programDir()), programDir());
    ::chmod(QFile::encodeName(path("program")).constData(), 0755);
}

class ReadOnlyProgramDirectoryTest : public LyricsDirectoryTest,
                                     public ::testing::WithParamInterface<ReadOnlyWay> {};

TEST_P(ReadOnlyProgramDirectoryTest, FallsBackToCreatedUserDirectory) {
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
                             return std::string(nameOf(info.param));
                         });

// A program directory that does not exist cannot take files either, which lets the
// rows below look only at where the per-user directory ends up.
TEST_F(LyricsDirectoryTest, UserDirectoryFollowsXdgDataHome) {
    struct Row {
        const char* name;
        std::optional<QString> xdgDataHome; // relative to the temporary directory
        QString expected;
    };
    const std::vector<Row> rows = {
        {"set, parents created", QStringLiteral("deep/er/data"),
         QStringLiteral("deep/er/data/yuesheng/")},
        {"set with a trailing slash", QStringLiteral("data/"), QStringLiteral("data/yuesheng/")},
        {"unset: ~/.local/share", std::nullopt, QStringLiteral("home/.local/share/yuesheng/")},
        {"empty: ~/.local/share", QString(), QStringLiteral("home/.local/share/yuesheng/")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.xdgDataHome)
            qunsetenv("XDG_DATA_HOME");
        else if (row.xdgDataHome->isEmpty())
            qputenv("XDG_DATA_HOME", QByteArray());
        else
            qputenv("XDG_DATA_HOME", QFile::encodeName(path(*row.xdgDataHome)));

        const QString expected = path(row.expected);
        EXPECT_EQ(lyricsDirectory(path("missing") + u'/'), expected);
        EXPECT_TRUE(QFileInfo(expected).isDir());
    }
}

TEST_F(LyricsDirectoryTest, RelativeXdgDataHomeIsIgnored) {
    qputenv("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(lyricsDirectory(path("missing") + u'/'),
              path("home") + QStringLiteral("/.local/share/yuesheng/"));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("relative")));
}

TEST_F(LyricsDirectoryTest, UncreatableUserDirectoryIsStillReturned) {
    ReadOnlyGuard readOnly(QFile::encodeName(path("program")).toStdString(),
                           ::geteuid() == 0 ? ReadOnlyWay::Mount : ReadOnlyWay::NoWritePermission);
    if (!readOnly.failure().empty())
        GTEST_SKIP() << "cannot make a read-only directory here: " << readOnly.failure();
    // The per-user directory would have to be made inside the read-only one.
    qputenv("XDG_DATA_HOME", QFile::encodeName(path("program/data")));
    const QString expected = path("program/data/yuesheng/");
    EXPECT_EQ(lyricsDirectory(programDir()), expected);
    EXPECT_FALSE(QFileInfo::exists(expected));
}

} // namespace
} // namespace yuesheng
