#include "platform/lyrics_file_io.h"

#include <QDir>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sstream>
#include <stdexcept>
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

class LyricsFileIo : public ::testing::Test {
  protected:
    QString file(const char* name) const { return m_tmp.filePath(QString::fromUtf8(name)); }
    QTemporaryDir m_tmp;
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
    EXPECT_NE(missing.find(file("missing.lrc").toStdString()), std::string::npos) << missing;

    // Sparse: no disk space is used, and only the size is read before the refusal.
    writeBytes(file("huge.lrc"), "");
    fs::resize_file(file("huge.lrc").toStdString(), 33u * 1024 * 1024);
    const std::string huge = errorOf([&] { loadLyricsText(file("huge.lrc")); });
    EXPECT_NE(huge.find(file("huge.lrc").toStdString()), std::string::npos) << huge;
    EXPECT_NE(huge.find("32 MiB"), std::string::npos) << huge;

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

TEST_F(LyricsFileIo, FailedSaveThrowsAndKeepsTheOldFile) {
    const QString dir = file("readonly");
    ASSERT_TRUE(QDir().mkdir(dir));
    const QString target = dir + QStringLiteral("/saved.lrc");
    writeBytes(target, "[00:01.00]old");
    fs::permissions(dir.toStdString(), fs::perms::owner_read | fs::perms::owner_exec);

    std::string error;
    runWithoutFileOverride(
        [&] { error = errorOf([&] { saveLyricsText(target, QStringLiteral("new")); }); });
    fs::permissions(dir.toStdString(), fs::perms::owner_all);

    EXPECT_NE(error.find(target.toStdString()), std::string::npos) << error;
    EXPECT_EQ(readBytes(target), "[00:01.00]old");
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"saved.lrc"});
}

} // namespace
} // namespace yuesheng
