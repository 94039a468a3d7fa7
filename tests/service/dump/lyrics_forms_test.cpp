// The compact forms of a track's lyrics: each gives back the very bytes it was made from,
// and a text is only left out where it can be so.

#include "dump/lyrics_forms.h"

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

TEST(LyricsForms, EveryShapeComesBackByteForByteInTheLeastFormThatHoldsIt) {
    // Five lines, the third one blank: the rows differ mainly in how their synced text treats that
    // line.
    const std::string plain = "First line\nSecond line\n\nChorus here\nChorus here";
    struct Row {
        std::string name;
        TrackLyrics lyrics;
        // Whether appendEntry reports a text as left out, first for Ours and then for Tagged.
        bool leftOut; // Ours
        bool leftOutTagged;
    };
    // The two forms part only where the synced text skips the blank line: its four lines can't
    // tell where the plain text's fifth belongs, so Tagged has to keep both texts.
    const Row rows[] = {
        {"line by line, blank lines tagged",
         {plain, "[00:01.00] First line\n[00:03.50] Second line\n[00:06.00] \n"
                 "[00:08.25] Chorus here\n[00:10.99] Chorus here"},
         true,
         true},
        {"tags without a space",
         {plain, "[00:01.00]First line\n[00:03.50]Second line\n[00:06.00]\n"
                 "[00:08.25]Chorus here\n[00:10.99]Chorus here"},
         true,
         true},
        {"the synced text leaves the blank lines out",
         {plain, "[00:01.00] First line\n[00:03.50] Second line\n[00:08.25] Chorus here\n"
                 "[00:10.99] Chorus here"},
         true,
         false},
        {"times that go back, minutes past 59, a tag of another kind",
         {plain, "[00:09.00] First line\n[00:03.50] Second line\n[75:06.00] \n"
                 "[00:08.250] Chorus here\n[offset:1] Chorus here"},
         true,
         true},
        {"a line that differs",
         {plain, "[00:01.00] First line\n[00:03.50] Second LINE"},
         false,
         false},
        {"CR LF lines", {"a\r\nb", "[00:01.00] a\r\n[00:02.00] b"}, true, true},
        {"a trailing line break in both", {"a\n", "[00:01.00] a\n"}, true, true},
        {"plain only", {"only words", std::nullopt}, false, false},
        {"synced only", {std::nullopt, "[00:01.00] x"}, false, false},
        {"empty texts, not missing ones", {"", ""}, true, true},
        {"non-UTF-8 bytes", {"b\xFF", "[00:01.00] b\xFF"}, true, true},
    };
    for (const Row& r : rows) {
        for (const LyricsForms forms : {LyricsForms::Ours, LyricsForms::Tagged}) {
            SCOPED_TRACE(r.name + (forms == LyricsForms::Ours ? " (ours)" : " (tagged)"));
            std::string block;
            // Entries on both sides of the tested one show that a lookup passes over the one
            // before and that the tested entry ends exactly where the next begins.
            appendEntry(block, 7, {"other", "[00:00.00] other"}, forms);
            const bool leftOut = appendEntry(block, 123456789, r.lyrics, forms);
            appendEntry(block, 9, {std::nullopt, "x"}, forms);
            EXPECT_EQ(leftOut, forms == LyricsForms::Ours ? r.leftOut : r.leftOutTagged);
            // Compares optionals, so an empty text that came back as a missing one would fail.
            EXPECT_EQ(findEntry(block, 123456789), r.lyrics);
            EXPECT_EQ(findEntry(block, 9), (TrackLyrics{std::nullopt, "x"})) << "the next entry";
            // An id that was never added gives no entry, and no error either.
            EXPECT_FALSE(findEntry(block, 8));
        }
    }
}

TEST(LyricsForms, TimesTakeFewerBytesThanTheirTags) {
    std::string plain, synced;
    for (int i = 0; i < 50; ++i) {
        const std::string line = "line " + std::to_string(i);
        plain += (i ? "\n" : "") + line;
        char tag[16];
        // Lines are three seconds apart: i = 49 is 147 seconds and gives "[02:27.49] ". Each tag
        // is 11 characters with its space, so 16 bytes hold it and its terminator.
        std::snprintf(tag, sizeof tag, "[%02d:%02d.%02d] ", i * 3 / 60, i * 3 % 60, i % 100);
        synced += (i ? "\n" : "") + std::string(tag) + line;
    }
    std::string ours, tagged;
    appendEntry(ours, 1, {plain, synced}, LyricsForms::Ours);
    appendEntry(tagged, 1, {plain, synced}, LyricsForms::Tagged);
    // Ours may spend fewer than 150 bytes beyond the plain text, for 50 times and all else in the
    // entry; Tagged keeps the tags, which alone come to 550.
    EXPECT_LT(ours.size(), plain.size() + 50 * 3);
    EXPECT_GT(tagged.size(), plain.size() + 50 * 11);
}

TEST(LyricsForms, ADamagedBlockIsAnErrorNotARead) {
    std::string block;
    appendEntry(block, 5, {"a\nb", "[00:01.00] a\n[00:02.00] b"}, LyricsForms::Ours);
    // The block holds a single entry, so each shorter prefix cuts into it. The loop starts at 1
    // because an empty block isn't a damaged entry.
    for (std::size_t cut = 1; cut < block.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(findEntry(std::string_view(block).substr(0, cut), 5), std::runtime_error);
    }
}

} // namespace
} // namespace yuesheng::service
