#include "core/error_text.h"
#include "core/lyric_files.h"
#include "core/search.h"
#include "core/shell_target.h"

#include <gtest/gtest.h>

namespace yuesheng {
namespace {

TEST(LyricFiles, Names) {
    EXPECT_EQ(programDirectoryOf("/opt/ys/bin/yuesheng"), "/opt/ys/bin/");
    EXPECT_EQ(programDirectoryOf("yuesheng"), "");
    EXPECT_EQ(numberedLyricsFile("/d/", 0), "/d/0.lrc");
    EXPECT_EQ(numberedLyricsFile("/d/", 10), "/d/10.lrc");
    EXPECT_EQ(savedLyricsName("A", "B"), "A-B.lrc");
    EXPECT_EQ(savedLyricsName("", ""), "-.lrc");
    EXPECT_EQ(savedLyricsName(" A ", "B C"), " A -B C.lrc") << "blanks stay in the name";
}

TEST(Search, QueryTextAndAddress) {
    struct Row {
        const char *name, *song, *singer, *query;
    };
    const Row rows[] = {
        {"both empty", "", "", ""},
        {"singer only", "", "Singer", "Singer"},
        {"song only", "Song", "", "Song"},
        {"both", "Two words", "One", "Two words One"},
        {"blanks are text", " ", "", " "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(queryText(r.song, r.singer), r.query);
    }
    EXPECT_EQ(searchAddress("h:1", ""), "http://h:1/lyric.so?query=");
    EXPECT_EQ(searchAddress("h", "a b\xC4\xE3"), "http://h/lyric.so?query=a b\xC4\xE3");
}

TEST(ShellTarget, WorkingDirectory) {
    EXPECT_EQ(shellWorkingDirectory("http:example"), "http:");
    EXPECT_EQ(shellWorkingDirectory("https://example.com/a/b"), "https://example.com/a/");
    EXPECT_EQ(shellWorkingDirectory("file"), "");
    // 0x5C and 0x2F are never trail bytes; 0x3A neither, but check a lead byte before ':'.
    EXPECT_EQ(shellWorkingDirectory("\xD5:x"), "\xD5:");
}

TEST(ErrorText, TitleAndFullStop) {
    EXPECT_EQ(applicationTitle("/usr/bin/YueSheng.bin.x"), "Yuesheng");
    EXPECT_EQ(applicationTitle("yuesheng"), "yuesheng");
    EXPECT_EQ(errorReportText("Cannot open file"), "Cannot open file.");
    EXPECT_EQ(errorReportText("Done."), "Done.");
    EXPECT_EQ(errorReportText("Why?!"), "Why?!") << "'!' is below '.'";
    EXPECT_EQ(errorReportText("x?"), "x?.") << "'?' is above '.'";
    EXPECT_EQ(errorReportText(""), "");
}

} // namespace
} // namespace yuesheng
