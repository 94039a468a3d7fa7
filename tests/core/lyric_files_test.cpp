/*
 * Checks the text rules behind lyric file names, the search address, the shell's working directory
 * and error reports. The functions take plain strings or numbers and return a value, so the tests
 * share no state and can run in any order. Rules with many cases stand in tables, and SCOPED_TRACE
 * names the row in a failure.
 */
#include "core/error_text.h"
#include "core/lyric_files.h"
#include "core/search.h"
#include "core/shell_target.h"

#include <gtest/gtest.h>

namespace yuesheng {
namespace {

TEST(LyricFiles, Names) {
    // The directory keeps its closing slash, so a file name can be appended directly; a path
    // without a slash gives an empty prefix.
    EXPECT_EQ(programDirectoryOf("/opt/ys/bin/yuesheng"), "/opt/ys/bin/");
    EXPECT_EQ(programDirectoryOf("yuesheng"), "");
    EXPECT_EQ(numberedLyricsFile("/d/", 0), "/d/0.lrc");
    EXPECT_EQ(numberedLyricsFile("/d/", 10), "/d/10.lrc");
    EXPECT_EQ(savedLyricsName("A", "B"), "A-B.lrc");
    EXPECT_EQ(savedLyricsName("", ""), "-.lrc");
    EXPECT_EQ(savedLyricsName(" A ", "B C"), " A -B C.lrc") << "blanks stay in the name";
}

TEST(LyricFiles, SavedNameIsOneFileName) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::string singer, song, file;
    };
    // Characters are replaced one for one and runs are not merged: "f"<g>|h gives _f__g__h, with
    // two underscores where two refused characters meet. 0x1F is replaced, but 0x7F stays.
    const Row rows[] = {
        {"slash in the singer", "AC/DC", "Back", "AC_DC-Back.lrc"},
        {"slashes in both", "/a//", "b/", "_a__-b_.lrc"},
        {"NUL byte", "a\0b"s, "c", "a_b-c.lrc"},
        {"what FAT and NTFS refuse", "a\\b:c*d?e", "\"f\"<g>|h", "a_b_c_d_e-_f__g__h.lrc"},
        {"control bytes", "a\tb\x1F", "\x7F", "a_b_-\x7F.lrc"},
        {"dots stay", "..", ".", "..-..lrc"},
        {"full-width forms stay", "\xEF\xBC\x9A", "\xEF\xBC\x9F", "\xEF\xBC\x9A-\xEF\xBC\x9F.lrc"},
        {"UTF-8 stays", "\xE6\xAD\x8C", "\xE6\x89\x8B", "\xE6\xAD\x8C-\xE6\x89\x8B.lrc"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(savedLyricsName(r.singer, r.song), r.file);
    }
}

TEST(LyricFiles, NumberedFilesRemovedBySearch) {
    using V = std::vector<std::size_t>;
    const V zeroToTen{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(numberedFilesRemovedBySearch({}), zeroToTen);
    EXPECT_EQ(numberedFilesRemovedBySearch({3, 10}), zeroToTen) << "each once";
    V more = zeroToTen;
    // 11, 12 and 40 lie past the fixed range 0 to 10 and follow it in rising order; the repeated
    // 12 counts once, and 3 is already in the range.
    more.insert(more.end(), {11, 12, 40});
    EXPECT_EQ(numberedFilesRemovedBySearch({40, 12, 3, 11, 12}), more);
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
    // Here +, &, # and % are escaped while the blanks stay, so 100% becomes 100%25.
    EXPECT_EQ(searchAddress("h", "C++ R&B #1 100%"),
              "http://h/lyric.so?query=C%2B%2B R%26B %231 100%25");
}

TEST(ShellTarget, WorkingDirectory) {
    EXPECT_EQ(shellWorkingDirectory("http:example"), "http:");
    // The cut comes after the last '/' or ':', so b is dropped and the slash before it stays.
    EXPECT_EQ(shellWorkingDirectory("https://example.com/a/b"), "https://example.com/a/");
    EXPECT_EQ(shellWorkingDirectory("file"), "");
    // 0x5C and 0x2F are never trail bytes; 0x3A neither, but check a lead byte before ':'.
    EXPECT_EQ(shellWorkingDirectory("\xD5:x"), "\xD5:");
}

TEST(ErrorText, TitleAndFullStop) {
    // The directory goes, then everything from the first dot, and the letters after the first
    // become lower case.
    EXPECT_EQ(applicationTitle("/usr/bin/YueSheng.bin.x"), "Yuesheng");
    EXPECT_EQ(applicationTitle("yuesheng"), "yuesheng");
    // A full stop is added when the last byte is greater than '.'; empty text stays empty.
    EXPECT_EQ(errorReportText("Cannot open file"), "Cannot open file.");
    EXPECT_EQ(errorReportText("Done."), "Done.");
    EXPECT_EQ(errorReportText("Why?!"), "Why?!") << "'!' is below '.'";
    EXPECT_EQ(errorReportText("x?"), "x?.") << "'?' is above '.'";
    EXPECT_EQ(errorReportText(""), "");
}

} // namespace
} // namespace yuesheng
