/*
 * Checks the path from raw lyrics bytes to UTF-8 lines: the encoding is detected, the bytes are
 * decoded, invalid parts become U+FFFD, and line ends are unified or split. Each step is a
 * function tested on its own table, with the detection and decoding of the same bytes checked side
 * by side. No state passes between rows.
 */
#include "core/text_decode.h"

#include <gtest/gtest.h>
#include <string>

namespace yuesheng {
namespace {

using namespace std::string_literals;

TEST(TextDecode, PicksTheEncodingAndDecodes) {
    struct Row {
        const char* name;
        // The UTF-16 rows hold NUL bytes, which the s suffix on their literals keeps; a plain
        // literal would end at the first one.
        std::string bytes;
        LyricsEncoding encoding;
        std::string utf8;
    };
    // A BOM decides first, even when invalid bytes follow it. Without one, text must be valid
    // UTF-8 with multi-byte characters to count as UTF-8; ASCII and empty input report Gbk. In the
    // mixed row E6 AD and 8C C4 are read as GBK pairs, and the E3 left over becomes U+FFFD.
    const Row rows[] = {
        {"UTF-8 BOM", "\xEF\xBB\xBF[ti:\xE6\xAD\x8C]", LyricsEncoding::Utf8Bom,
         "[ti:\xE6\xAD\x8C]"},
        {"UTF-8 BOM, ASCII after it", "\xEF\xBB\xBF[00:01.00]a", LyricsEncoding::Utf8Bom,
         "[00:01.00]a"},
        {"UTF-8 BOM, invalid byte after it",
         "\xEF\xBB\xBF"
         "a\xFF"
         "b",
         LyricsEncoding::Utf8Bom,
         "a\xEF\xBF\xBD"
         "b"},
        {"UTF-16 LE BOM",
         "\xFF\xFE"
         "[\0"
         "\x4C\x6B"
         "\r\0\n\0"s,
         LyricsEncoding::Utf16LeBom, "[\xE6\xAD\x8C\r\n"},
        {"UTF-16 BE BOM",
         "\xFE\xFF"
         "\0["
         "\x6B\x4C"s,
         LyricsEncoding::Utf16BeBom, "[\xE6\xAD\x8C"},
        {"UTF-16 LE surrogate pair",
         "\xFF\xFE"
         "\x3C\xD8\xB5\xDF"s,
         LyricsEncoding::Utf16LeBom, "\xF0\x9F\x8E\xB5"}, // U+1F3B5
        {"UTF-16 LE lone surrogates",
         "\xFF\xFE"
         "\x3C\xD8"
         "a\0"
         "\xB5\xDF"s,
         LyricsEncoding::Utf16LeBom,
         "\xEF\xBF\xBD"
         "a\xEF\xBF\xBD"},
        {"UTF-16 LE odd trailing byte",
         "\xFF\xFE"
         "a\0"
         "b"s,
         LyricsEncoding::Utf16LeBom, "a\xEF\xBF\xBD"},
        {"UTF-16 high surrogate at the end",
         "\xFE\xFF"
         "\xD8\x3C"s,
         LyricsEncoding::Utf16BeBom, "\xEF\xBF\xBD"},
        {"UTF-8 with multi-byte characters", "[ar:\xE6\xAD\x8C\xE6\x89\x8B]", LyricsEncoding::Utf8,
         "[ar:\xE6\xAD\x8C\xE6\x89\x8B]"},
        {"GBK", "[ar:\xB8\xE8\xCA\xD6]", LyricsEncoding::Gbk, "[ar:\xE6\xAD\x8C\xE6\x89\x8B]"},
        // D6 D0 CE C4 (中文) is no valid UTF-8: read as GBK.
        {"GBK that begins like UTF-8", "\xD6\xD0\xCE\xC4", LyricsEncoding::Gbk,
         "\xE4\xB8\xAD\xE6\x96\x87"},
        // UTF-8 歌 followed by GBK 你: not valid UTF-8 as a whole, so all of it is GBK.
        {"UTF-8 and GBK mixed is GBK", "\xE6\xAD\x8C\xC4\xE3", LyricsEncoding::Gbk,
         "\xE5\xA7\x9D\xE5\xB1\x87\xEF\xBF\xBD"},
        {"GBK 你好", "\xC4\xE3\xBA\xC3", LyricsEncoding::Gbk, "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"ASCII only", "[00:01.00]la la\r\n", LyricsEncoding::Gbk, "[00:01.00]la la\r\n"},
        {"empty", "", LyricsEncoding::Gbk, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(detectLyricsEncoding(r.bytes), r.encoding);
        EXPECT_EQ(lyricsBytesToUtf8(r.bytes), r.utf8);
    }
}

TEST(TextDecode, RepairReplacesEachMaximalInvalidPart) {
    struct Row {
        const char* name;
        std::string in, out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // One replacement covers the longest start of a valid sequence. E6 AD could still have become
    // a character, so it gives one; ED cannot be followed by A0, so ED, A0 and 80 give one each.
    // C0 starts no valid sequence, so C0 AF gives two.
    const Row rows[] = {
        {"valid", "a\xE6\xAD\x8C", "a\xE6\xAD\x8C"},
        {"cut-off three-byte sequence is one replacement",
         "\xE6\xAD"
         "a",
         fffd + "a"},
        {"stray continuation bytes", "\x80\x80", fffd + fffd},
        {"surrogate encoded", "\xED\xA0\x80", fffd + fffd + fffd},
        {"overlong", "\xC0\xAF", fffd + fffd},
        {"cut off at the end", "a\xF0\x9F\x8E", "a" + fffd},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(repairUtf8(r.in), r.out);
    }
}

TEST(TextDecode, LineEnds) {
    struct Row {
        const char* name;
        std::string text;
        std::string lf;
        std::vector<std::string_view> lines;
    };
    // CR LF counts as one line end, a lone CR or LF as one each. A line end closes a line and does
    // not open another, so "\n" is one empty line while empty text has no lines.
    const Row rows[] = {
        {"mixed", "a\r\nb\rc\nd", "a\nb\nc\nd", {"a", "b", "c", "d"}},
        {"LF CR is two line ends", "a\n\rb", "a\n\nb", {"a", "", "b"}},
        {"blank lines kept", "a\r\n\r\nb", "a\n\nb", {"a", "", "b"}},
        {"line end at the end opens no line", "a\r\n", "a\n", {"a"}},
        {"CR at the very end", "a\r", "a\n", {"a"}},
        {"only a line end", "\n", "\n", {""}},
        {"empty", "", "", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(lineEndsToLf(r.text), r.lf);
        EXPECT_EQ(splitLines(r.text), r.lines);
    }
}

} // namespace
} // namespace yuesheng
