/*
 * Checks how one lyrics file is read and described, without any index. Table-driven tests hand raw
 * bytes and a file name to describeLrc and compare the title, singer and charset, or the reason
 * for a refusal. A last test lets readRegularFile loose on a real temporary folder, where the
 * outcome depends on the kind and size of what it finds. In both halves a failure is an empty
 * optional plus a text in why.
 */
#include "folder/lrc_file.h"

#include "core/text_codec.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

// Title and singer fall back separately: with "[ti:摇篮曲]" and the name "外婆-摇篮.lrc", the title comes
// from the tag and the singer from the part before the dash.
TEST(LrcFile, TitleAndSingerFromTagsElseFromTheFileName) {
    struct Row {
        const char* name;
        std::string bytes, fileName;
        std::string title, singer;
        // Describes the bytes, not the file name: the row whose name alone is GBK still expects
        // Utf8.
        Charset charset = Charset::Utf8;
    };
    const Row rows[] = {
        {"tags", "[ti:春天来了]\n[ar:山歌社]\n[00:01.00]桃花\n", "x-y.lrc", "春天来了", "山歌社"},
        {"tags in GBK", utf8ToGbk("[ti:月亮走]\r\n[ar:无名氏]\r\n[00:03.00]月亮走\r\n"), "a.lrc",
         "月亮走", "无名氏", Charset::Gbk},
        {"BOM, blanks and capitals in tags",
         "\xEF\xBB\xBF [TI: Morning Road ]\n[Ar:Valley]\n[00:01.00]x", "a.lrc", "Morning Road",
         "Valley"},
        {"several tags on one line", "[ti:A][ar:B][00:01.00]x\n", "n.lrc", "A", "B"},
        {"file name singer-song", "[00:01.00]x\n", "渔歌队-海边谣.lrc", "海边谣", "渔歌队"},
        {"file name split at its first dash", "[00:01.00]x\n", "A-ha - Take-Off.LRC",
         "ha - Take-Off", "A"},
        {"file name without a dash", "[00:01.00]x\n", "月亮走.lrc", "月亮走", ""},
        {"title tag, singer from the name", "[ti:摇篮曲]\n[00:00.00]x\n", "外婆-摇篮.lrc", "摇篮曲",
         "外婆"},
        {"empty tags count as none", "[ti:]\n[ar: ]\n[00:01.00]x\n", "S-T.lrc", "T", "S"},
        {"file name in GBK", "[00:01.00]x\n", utf8ToGbk("歌手-歌名.lrc"), "歌名", "歌手"},
        {"only a dash before the extension", "[00:01.00]x\n", "Singer-.lrc", "Singer-", "Singer"},
        {"names cut at 256 characters, whole characters only",
         "[ti:" + std::string(300, 'a') + "]\n[ar:" +
             [] {
                 std::string s;
                 // Three bytes in UTF-8, so the 256 characters kept are 768 bytes; a limit counted
                 // in bytes would fail this row.
                 for (int i = 0; i < 1000; ++i)
                     s += "歌";
                 return s;
             }() +
             "]\n[00:01.00]x\n",
         "a.lrc", std::string(256, 'a'),
         [] {
             std::string s;
             for (int i = 0; i < 256; ++i)
                 s += "歌";
             return s;
         }()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string why;
        const auto d = describeLrc(r.bytes, r.fileName, why);
        // Stops before d is dereferenced, and shows the reason given.
        ASSERT_TRUE(d) << why;
        EXPECT_EQ(d->title, r.title);
        EXPECT_EQ(d->singer, r.singer);
        EXPECT_EQ(d->charset, r.charset);
    }
}

TEST(LrcFile, NoTextOrNoLyricsIsRefusedWithAReason) {
    struct Row {
        const char* name;
        std::string bytes;
        const char* why;
    };
    // Literals holding a NUL pass their length, or the string would end at it: "[00:01.00]a\0b" is
    // 10 + 3 = 13 bytes.
    const Row rows[] = {
        {"NUL byte", std::string("[00:01.00]a\0b", 13), "binary content"},
        {"UTF-16", std::string("\xFF\xFE[\0t\0", 6), "UTF-16 text is not read"},
        {"neither UTF-8 nor GBK", "[00:01.00]\xFF\xFF\xFF\n", "neither UTF-8 nor GBK"},
        {"no time tag", "[ti:x]\njust words\n", "no time-tagged line"},
        {"empty", "", "no time-tagged line"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string why;
        // The name could supply both title and singer, so the refusal comes from the content
        // alone.
        EXPECT_FALSE(describeLrc(r.bytes, "a-b.lrc", why));
        EXPECT_EQ(why, r.why);
    }
}

TEST(LrcFile, OnlyARegularFileOfAtMostTheLimitIsRead) {
    test::TempFolder dir;
    dir.write("small.lrc", "[00:01.00]x\n");
    // Twice the limit of 1000 bytes used below, which the message states in whole MiB, hence
    // "larger than 0 MiB".
    dir.write("large.lrc", std::string(2000, 'x'));
    std::filesystem::create_directory(dir.path() / "folder.lrc");
    struct Row {
        const char* name;
        // nullopt means nothing was read, which an empty string could not tell from an empty file.
        std::optional<std::string> bytes;
        const char* why;
        bool retry;
    };
    const Row rows[] = {
        {"small.lrc", "[00:01.00]x\n", "", false},
        {"large.lrc", std::nullopt, "larger than 0 MiB", false},
        {"folder.lrc", std::nullopt, "not a regular file", false},
        {"missing.lrc", std::nullopt, "cannot open: No such file or directory", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const FileRead read = readRegularFile(dir.path() / r.name, 1000);
        EXPECT_EQ(read.bytes, r.bytes);
        EXPECT_EQ(read.why, r.why);
        EXPECT_EQ(read.retry, r.retry);
    }
    const FileRead small = readRegularFile(dir.path() / "small.lrc", 1000);
    // Ten bytes of time tag, the "x" and the newline.
    EXPECT_EQ(small.stamp.size, 12);
    EXPECT_NE(small.stamp.inode, 0u);
    EXPECT_NE(small.stamp.ctimeNs, 0);
}

} // namespace
} // namespace yuesheng::service
