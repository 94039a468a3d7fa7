/*
 * Feeds lines of GBK bytes to normaliseLyrics and compares the lines, song and singer it returns.
 * The function splits run-together tags, reads and drops the ID tags, shifts the times by the
 * offset tag, drops lines without a tag and puts a heading on top. Tags count wherever they stand,
 * so a heading or a shifted time can depend on a line further down. The byte strings at the top
 * make characters that a search byte by byte would misread.
 */
#include "core/lrc_normalise.h"

#include <gtest/gtest.h>

namespace yuesheng {
namespace {

// GBK characters whose second byte is an ASCII bracket or letter.
const std::string ji = "\x81\x5B";           // 乕: second byte '['
// Cutting a tag at the first 0x5D byte would split this character and leave a lone 0xD5 as the
// song in the row that puts it right after "[ti:".
const std::string jie = "\xD5\x5D";          // 誡: second byte ']'
// The 'a' is written as \x61 because a hex escape takes in every hex digit after it: "\xD5a" would
// be read as one escape too large for a byte.
const std::string gao = "\xD5\x61";          // 誥: second byte 'a'
// Followed by "i:" this gives the bytes "ti:", as gao followed by "r:" gives "ar:". A search by
// bytes would take "x" as the song there, where the row expects "Song" from the real tag below.
const std::string xuan = "\x95\x74";         // 晅: second byte 't'
const std::string shi = "\x95\x72";          // 時: second byte 'r'
// Both bytes are above the ASCII range, so this character cannot be taken for a bracket, digit or
// letter.
const std::string hua = "\xBB\xA8";          // 花
const std::string no = "\xA4\xCE";           // の
// The second byte is the digit '9', which marks the four-byte form, since the second byte of a
// two-byte character is 0x40 or higher. All four bytes must be stepped over together, or the '6'
// before a ']' looks like a digit of a time tag.
const std::string grin = "\x94\x39\xFC\x36"; // U+1F600 in GB18030: fourth byte '6'

using Lines = std::vector<std::string>;

// The song and singer are what the two boxes hold before the call, the expected ones what they
// should hold after it. The heading is built from the tags and not from the boxes: with "Mine" in
// the song box it still reads "Singer-Song". A box holding a single blank counts as filled.
struct Row {
    const char* name;
    Lines lines;
    std::string song;
    std::string singer;
    Lines expected;
    std::string expectedSong;
    std::string expectedSinger;
};

// A positive offset makes times earlier: 500 turns 00:01.00 into 00:00.50. The shift is first
// rounded to the tag's last digit, a half away from zero. With -1250, 0:9.5 moves by 1.3 to
// 0:10.8, 0:05 moves by 1 to 0:06, and 00:58.80 moves by the full 1.25 and carries into 01:00.05.
// A result below zero becomes zero. When there are two offset tags, the first one counts, wherever
// it stands.
TEST(NormaliseLyrics, Table) {
    // The search for "ar:" and "ti:" is not tied to a '[': "Guitar: solo" holds "ar:", and with no
    // ']' after it the singer is empty, even if a proper tag follows. A '[' at the second byte
    // with a digit after it does not split, so "x[00:01.00]y" still begins with x and is dropped
    // as plain text. Running the result through again is not neutral: the old heading is kept as a
    // lyric line and a new "-" heading goes above it.
    const std::vector<Row> rows = {
        {"run-together tags split, ID tags read and dropped",
         {"[ti:Song][ar:Singer][al:Album][00:01.00]First line[00:05.50]Second line"},
         "",
         "",
         {"[00:00.00]Singer-Song", "[00:01.00]First line", "[00:05.50]Second line"},
         "Song",
         "Singer"},
        {"time tags in a row stay together",
         {"[00:12.00][01:30.00]Chorus"},
         "",
         "",
         {"[00:00.00]-", "[00:12.00][01:30.00]Chorus"},
         "",
         ""},
        {"ID tag after a time tag split off",
         {"[00:00.00][ti:Song]"},
         "",
         "",
         {"[00:00.00]-Song", "[00:00.00]"},
         "Song",
         ""},
        {"a '[' after a ']' that follows no digit starts a line; case ignored",
         {"[AR:Singer][00:01.00]x", "[Ti:Song]"},
         "",
         "",
         {"[00:00.00]Singer-Song", "[00:01.00]x"},
         "Song",
         "Singer"},
        {"offset tag before a time tag split off; its line kept, shifted",
         {"[offset:500][00:01.00]Text"},
         "",
         "",
         {"[00:00.00]-", "[00:00.50]Text"},
         "",
         ""},
        {"offset tag on a line of its own: every time earlier, below it and above it",
         {"[ti:Song]", "[00:00.80]Intro", " [00:01.00]One", "[offset:+500]",
          "[00:59.25][01:00.00]Two", "[ar:Singer]"},
         "",
         "",
         {"[00:00.00]Singer-Song", "[00:00.30]Intro", " [00:00.50]One", "[00:58.75][00:59.50]Two"},
         "Song",
         "Singer"},
        {"negative offset, name in any case: later; fields that outgrow their digits take more",
         {"[OFFSET:-1250]", "[00:58.80]a", "[99:59.00]b", "[0:05]c", "[0:9.5]d",
          "[99:59.00][00:01.00]e"},
         "",
         "",
         {"[00:00.00]-", "[01:00.05]a", "[100:00.25]b", "[0:06]c", "[0:10.8]d",
          "[100:00.25][00:02.25]e"},
         "",
         ""},
        {"no time below zero",
         {"[offset:2000]", "[00:01.50][00:03.00]x", "[00:00.00]y", "[00:01.2345]z"},
         "",
         "",
         {"[00:00.00]-", "[00:00.00][00:01.00]x", "[00:00.00]y", "[00:00.0000]z"},
         "",
         ""},
        {"each fraction keeps its digits; the shift rounds to its last one, a half away",
         {"[offset:-50]", "[00:01.234]a", "[00:01.25]b", "[00:01.5]c", "[00:05]d", "[00:01.2345]e",
          "[offset:1]"},
         "",
         "",
         {"[00:00.00]-", "[00:01.284]a", "[00:01.30]b", "[00:01.6]c", "[00:05]d", "[00:01.2845]e"},
         "",
         ""},
        {"blanks around the value; a shift under a tag's last digit leaves it as it is",
         {"[offset: 4 ]", "[00:01.00]a", "[00:00.000]b", "[00:01.005]c"},
         "",
         "",
         {"[00:00.00]-", "[00:01.00]a", "[00:00.000]b", "[00:01.001]c"},
         "",
         ""},
        {"time tags keep their widths; other brackets and oversized minutes stay",
         {"[offset:1000]", "[00:02.00][00:03]x[00:04.00]", "[1][00:05.00]y",
          "[00:06.00][00:07:00]z", "[0000000000001:00.00]w", "[10000000000:00.00]v"},
         "",
         "",
         {"[00:00.00]-", "[00:01.00][00:02]x", "[00:03.00]", "[1]", "[00:04.00]y",
          "[00:05.00][00:07:00]z", "[0000000000000:59.00]w", "[10000000000:00.00]v"},
         "",
         ""},
        {"a ']' ends a time tag only where its tag has the time tag's form",
         {"[00:01.00]Track 5][00:02.00]x", "[5][00:03.00]y", "[00:01][00:02.5][00:03.123]z"},
         "",
         "",
         {"[00:00.00]-", "[00:01.00]Track 5]", "[00:02.00]x", "[5]", "[00:03.00]y",
          "[00:01][00:02.5][00:03.123]z"},
         "",
         ""},
        {"'[' at the second byte followed by a digit: no split",
         {"x[00:01.00]y"},
         "",
         "",
         {"[00:00.00]-"},
         "",
         ""},
        {"one leading blank: kept with its blank; two: split off and dropped",
         {" [00:01.00]One", "  [00:02.00]Two"},
         "",
         "",
         {"[00:00.00]-", " [00:01.00]One", "[00:02.00]Two"},
         "",
         ""},
        {"blank, control-only and plain lines go",
         {"[ti:Song]", "", " \t\r", "[ar:Singer]", "Plain text", "[00:03.00]Line"},
         "",
         "",
         {"[00:00.00]Singer-Song", "[00:03.00]Line"},
         "Song",
         "Singer"},
        {"topmost hit decides, even when empty",
         {"[00:01.00]Guitar: solo", "[ar:Singer]"},
         "",
         "",
         {"[00:00.00]-", "[00:01.00]Guitar: solo"},
         "",
         ""},
        {"topmost hit decides, other order",
         {"[ar:Singer]", "[00:01.00]Guitar: solo"},
         "",
         "",
         {"[00:00.00]Singer-", "[00:01.00]Guitar: solo"},
         "",
         "Singer"},
        {"tag without a closing bracket: empty value",
         {"[ar:Singer", "[ar:Other]"},
         "",
         "",
         {"[00:00.00]-"},
         "",
         ""},
        {"second run adds a heading",
         {"[00:00.00]Singer-Song", "[00:01.00]First line"},
         "",
         "",
         {"[00:00.00]-", "[00:00.00]Singer-Song", "[00:01.00]First line"},
         "",
         ""},
        {"bracketed word after a lyric split off and dropped",
         {"[00:01.00]Hello[world]", "[00:02.00]End["},
         "",
         "",
         {"[00:00.00]-", "[00:01.00]Hello", "[00:02.00]End"},
         "",
         ""},
        {"boxes that hold text keep it; the heading has the found values",
         {"[ti:Song]", "[ar:Singer]"},
         "Mine",
         " ",
         {"[00:00.00]Singer-Song"},
         "Mine",
         " "},
        {"only the empty box is filled",
         {"[ti:Song]", "[ar:Singer]"},
         "Mine",
         "",
         {"[00:00.00]Singer-Song"},
         "Mine",
         "Singer"},
        {"empty input", {}, "", "", {"[00:00.00]-"}, "", ""},
        {"only an empty line", {""}, "", "", {"[00:00.00]-"}, "", ""},

        // GBK: trail bytes are no brackets, digits or letters.
        {"trail byte '[' splits nothing",
         {"[00:01.00]" + ji + hua + "[00:02.00]" + shi + no, ji + "[00:03.00]x"},
         "",
         "",
         {"[00:00.00]-", "[00:01.00]" + ji + hua, "[00:02.00]" + shi + no, "[00:03.00]x"},
         "",
         ""},
        {"trail byte ']' does not end a tag",
         {"[ti:" + jie + hua + "]", "[ar:" + hua + jie + "][00:01.00]" + jie},
         "",
         "",
         {"[00:00.00]" + hua + jie + "-" + jie + hua, "[00:01.00]" + jie},
         jie + hua,
         hua + jie},
        {"trail letters make no \"ar:\" or \"ti:\"",
         {"[00:01.00]" + gao + "r:" + xuan + "i:x]", "[ar:Singer]", "[ti:Song]"},
         "",
         "",
         {"[00:00.00]Singer-Song", "[00:01.00]" + gao + "r:" + xuan + "i:x]"},
         "Song",
         "Singer"},
        {"four-byte character: its last byte is no digit before ']'",
         {"[00:01.00]" + grin + "][00:02.00]Y"},
         "",
         "",
         {"[00:00.00]-", "[00:01.00]" + grin + "]", "[00:02.00]Y"},
         "",
         ""},
        {"lead byte at the end of a line stays",
         {"[00:01.00]x\x81"},
         "",
         "",
         {"[00:00.00]-", "[00:01.00]x\x81"},
         "",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const NormalisedLyrics out = normaliseLyrics(row.lines, row.song, row.singer);
        // These are EXPECT checks, so one run reports the lines and both boxes of a failing row,
        // and goes on to the next row.
        EXPECT_EQ(out.lines, row.expected);
        EXPECT_EQ(out.song, row.expectedSong);
        EXPECT_EQ(out.singer, row.expectedSinger);
    }
}

// An offset tag whose value is no whole number of milliseconds under 100 minutes is
// dropped like any ID tag and moves nothing; being the first, it also keeps a later one
// from counting.
TEST(NormaliseLyrics, MalformedOffsetIgnored) {
    // The limit is exclusive: 6000000 milliseconds are exactly 100 minutes and are refused with
    // either sign. The last value has 23 digits, more than a 64-bit integer holds, so it must be
    // refused and not wrap round to a number in range. Blanks around a value are accepted
    // elsewhere, but "5 0" has one inside it.
    const char* const tags[] = {
        "[offset:5.5]",      "[offset:]",
        "[offset:+-5]",      "[offset:1e3]",
        "[offset:5 0]",      "[offset:6000000]",
        "[offset:-6000000]", "[offset:500",
        "[offset:\xA3\xB5]", "[offset:99999999999999999999999]",
    };
    for (const char* tag : tags) {
        SCOPED_TRACE(tag);
        // The valid offset at the end is the probe: if it counted, the time would come out as
        // 00:00.50.
        const NormalisedLyrics out =
            normaliseLyrics({"[ti:Song]", tag, "[00:01.00]x", "[offset:500]"}, "", "");
        // The comparison is of whole lines, so it also shows that neither offset tag is left in
        // the output and that the song is still found above the bad tag.
        EXPECT_EQ(out.lines, Lines({"[00:00.00]-Song", "[00:01.00]x"}));
    }
    // The largest taken, for contrast.
    EXPECT_EQ(normaliseLyrics({"[offset:-5999999]", "[00:01.000]x"}, "", "").lines,
              Lines({"[00:00.00]-", "[100:00.999]x"}));
}

} // namespace
} // namespace yuesheng
