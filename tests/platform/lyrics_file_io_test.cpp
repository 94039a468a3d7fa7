#include "platform/lyrics_file_io.h"
#include "support/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace yuesheng {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string readBytes(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeBytes(const QString& path, const std::string& bytes) {
    std::ofstream(path.toStdString(), std::ios::binary) << bytes;
}

ino_t inodeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// The message of the std::runtime_error that f throws, or "" when it throws none.
template <typename F> std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Runs f on a thread without the capabilities that let root write through permission
// bits (capabilities belong to a thread), so a read-only directory refuses root too.
template <typename F> void runWithoutFileOverride(F&& f) {
    std::thread t([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                data[cap / 32].effective &= ~(1u << (cap % 32));
            ::syscall(SYS_capset, &header, data);
        }
        f();
    });
    t.join();
}

// The desktop trash, which takes the files a save replaces, in a directory of its own.
class LyricsFileIo : public ::testing::Test {
  protected:
    QString file(const char* name) const { return m_tmp.filePath(QString::fromUtf8(name)); }
    /// The contents of the files in the trash, in the order of their names.
    QStringList trashed() const {
        const QDir files(m_data.filePath(QStringLiteral("Trash/files")));
        QStringList contents;
        for (const QString& name : files.entryList(QDir::Files | QDir::Hidden, QDir::Name))
            contents << QString::fromStdString(readBytes(files.filePath(name)));
        return contents;
    }
    void emptyTrash() { QDir(m_data.filePath(QStringLiteral("Trash"))).removeRecursively(); }

    QTemporaryDir m_tmp;
    QTemporaryDir m_data;
    test::ScopedEnv m_dataHome{"XDG_DATA_HOME", QFile::encodeName(m_data.path()).toStdString()};
};

TEST_F(LyricsFileIo, LoadDecodesAndTurnsLineEndsIntoNewlines) {
    struct Row {
        const char* name;
        std::string bytes;
        QString text;
    };
    const Row rows[] = {
        {"GBK with CR LF, CR and LF", "[ti:\xB8\xE8]\r\n[00:01.00]a\rb\nc\r\n",
         QStringLiteral("[ti:歌]\n[00:01.00]a\nb\nc\n")},
        {"blank lines kept", "a\r\n\r\n\n\rb", QStringLiteral("a\n\n\n\nb")},
        {"UTF-8", "[ar:\xE6\xAD\x8C\xE6\x89\x8B]\r\n", QStringLiteral("[ar:歌手]\n")},
        {"UTF-8 BOM", "\xEF\xBB\xBF[ti:x]\n", QStringLiteral("[ti:x]\n")},
        {"UTF-16 LE BOM",
         "\xFF\xFE"
         "a\0\r\0\n\0\x4C\x6B"s,
         QStringLiteral("a\n歌")},
        {"empty", "", QString()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        writeBytes(file("in.lrc"), r.bytes);
        EXPECT_EQ(loadLyricsText(file("in.lrc")), r.text);
    }
}

TEST_F(LyricsFileIo, LoadRefusesMissingAndTooLargeFiles) {
    const std::string missing = errorOf([&] { loadLyricsText(file("missing.lrc")); });
    EXPECT_EQ(missing.rfind("无法打开歌词文件 " + file("missing.lrc").toStdString() + "：", 0), 0u)
        << missing;

    // Sparse: no disk space is used, and only the size is read before the refusal.
    writeBytes(file("huge.lrc"), "");
    fs::resize_file(file("huge.lrc").toStdString(), 33u * 1024 * 1024);
    const std::string huge = errorOf([&] { loadLyricsText(file("huge.lrc")); });
    EXPECT_EQ(huge, "无法载入歌词文件 " + file("huge.lrc").toStdString() + "：文件大于 32 MiB");

    fs::resize_file(file("huge.lrc").toStdString(), maxLyricsFileBytes);
    EXPECT_EQ(loadLyricsText(file("huge.lrc")).size(), maxLyricsFileBytes)
        << "the limit itself loads";
}

TEST_F(LyricsFileIo, SaveWritesGbkWithCrLfAndNothingElse) {
    struct Row {
        const char* name;
        QString text;
        std::string bytes;
    };
    const Row rows[] = {
        {"GBK and CR LF", QStringLiteral("[ti:歌]\n[00:01.00]你"),
         "[ti:\xB8\xE8]\r\n[00:01.00]\xC4\xE3"},
        {"final newline kept as it is", QStringLiteral("a\n\n"), "a\r\n\r\n"},
        {"download failure text", QStringLiteral("下载失败"), "\xCF\xC2\xD4\xD8\xCA\xA7\xB0\xDC"},
        {"empty", QString(), ""},
    };
    writeBytes(file("out.lrc"), std::string(1000, 'x')); // an older, longer file is replaced
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        saveLyricsText(file("out.lrc"), r.text);
        EXPECT_EQ(readBytes(file("out.lrc")), r.bytes);
    }
}

TEST_F(LyricsFileIo, CharactersOutsideGbkSurviveSaveAndLoad) {
    const QString text = QStringLiteral("[ti:歌\U0001F3B5]\n[00:01.00]€ ·");
    saveLyricsText(file("out.lrc"), text);
    EXPECT_EQ(loadLyricsText(file("out.lrc")), text);
}

// A save writes a new file beside the old one, moves the old one to the trash and puts
// the new one in its place; in a directory that takes no new file nothing is saved and
// the old file is kept as it was.
TEST_F(LyricsFileIo, SaveInWritableAndReadOnlyDirectories) {
    struct Row {
        const char* name;
        bool dirWritable;
        std::optional<fs::perms> existing; // the old file's permissions; nullopt: no old file
        bool saved;                        // else it throws
        bool inPlace;                      // the same file (inode) afterwards
    };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    const auto ro = fs::perms::owner_read;
    const Row rows[] = {
        {"writable directory, old file", true, rw, true, false},
        {"writable directory, read-only old file", true, ro, true, false},
        {"writable directory, new file", true, std::nullopt, true, false},
        {"read-only directory, writable old file", false, rw, false, true},
        {"read-only directory, read-only old file", false, ro, false, true},
        {"read-only directory, new file", false, std::nullopt, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        emptyTrash();
        QTemporaryDir tmp;
        const QString dir = tmp.path();
        const QString target = dir + QStringLiteral("/saved.lrc");
        ino_t before = 0;
        if (r.existing) {
            writeBytes(target, "[00:01.00]old");
            fs::permissions(target.toStdString(), *r.existing);
            before = inodeOf(target);
        }
        if (!r.dirWritable)
            fs::permissions(dir.toStdString(), fs::perms::owner_read | fs::perms::owner_exec);

        std::string error;
        runWithoutFileOverride(
            [&] { error = errorOf([&] { saveLyricsText(target, QStringLiteral("new")); }); });
        fs::permissions(dir.toStdString(), fs::perms::owner_all);

        if (r.saved) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(readBytes(target), "new");
        } else {
            EXPECT_NE(error.find("无法保存歌词文件 " + target.toStdString() + "："),
                      std::string::npos)
                << error;
            EXPECT_EQ(readBytes(target), r.existing ? "[00:01.00]old" : "");
        }
        if (r.existing) {
            EXPECT_EQ(inodeOf(target) == before, r.inPlace);
        }
        EXPECT_EQ(trashed(), r.existing && r.saved ? QStringList{"[00:01.00]old"} : QStringList{})
            << "the file replaced, and only that, goes to the trash";
        const QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(left, r.existing || r.saved ? QStringList{"saved.lrc"} : QStringList{})
            << "nothing beside it";
    }
}

} // namespace
} // namespace yuesheng
