/*
 * Checks the conversions between UTF-8 and GBK, and the UTF-8 validity test, against tables of
 * byte strings. The two tests share no state; each walks its rows and names the current one
 * through SCOPED_TRACE, so a failed comparison shows its row and the rest still run.
 */
#include "core/text_codec.h"

#include <gtest/gtest.h>

namespace yuesheng {
namespace {

TEST(TextCodec, RoundTrips) {
    struct Row {
        const char* name;
        std::string utf8;
        std::string gbk;
    };
    const Row rows[] = {
        {"GBK character with a '[' trail byte", "\xE4\xB9\x95", "\x81\x5B"},         // 乕
        {"outside GBK: four GB18030 bytes", "\xF0\x9F\x8E\xB5", "\x94\x39\xC1\x39"}, // 🎵
        {"private use area", "\xEE\x80\x80", "\xAA\xA1"},                            // U+E000
        // Found by fuzzing: glibc's GB18030 holds no bytes for this private-use code point
        // (GB18030-2005 moved it to a standard one), so it cannot survive; it becomes '?'.
        {"private use point without GB18030 bytes", "\xEE\x9E\x8E", "?"}, // U+E78E
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(utf8ToGbk(r.utf8), r.gbk);
        // The way back is skipped for "?": it would decode to a plain question mark, not to the
        // code point the row began with.
        if (r.gbk != "?") {
            EXPECT_EQ(gbkToUtf8(r.gbk), r.utf8);
        }
    }
    // The literal is split because a hex escape takes in every hex digit after it, 'b' included.
    // The bad byte becomes U+FFFD and decoding goes on with the next one.
    EXPECT_EQ(gbkToUtf8("a\xFF"
                        "b"),
              "a\xEF\xBF\xBD"
              "b")
        << "a byte that begins no character";
}

TEST(TextCodec, ValidUtf8AsItsSequencesSay) {
    struct Row {
        const char* name;
        std::string text;
        bool valid;
    };
    const std::string cjk = "\xE6\x9C\x88\xE5\x85\x89"; // 月光
    // Boundaries come in pairs: E0 A0 80 is U+0800, while E0 9F BF would be U+07FF, which fits two
    // bytes; ED 9F BF is U+D7FF, and ED A0 80 would be U+D800.
    const Row rows[] = {
        {"empty", "", true},
        {"ASCII past eight bytes", "[00:01.00] moon river", true},
        {"CJK", cjk, true},
        {"long CJK between ASCII", "abc" + std::string(3000, 'x') + cjk + cjk + "d", true},
        {"the least three-byte after E0", "\xE0\xA0\x80", true},
        {"overlong after E0", "\xE0\x9F\xBF", false},
        {"the last before the surrogates", "\xED\x9F\xBF", true},
        {"surrogate", "\xED\xA0\x80", false},
        {"the last of the plane", "\xEF\xBF\xBF", true},
        {"a continuation byte missing",
         "\xE6\x9C"
         "a",
         false},
        {"cut at the end", cjk + "\xE6\x9C", false},
        {"a lead after a lead", "\xE6\xE6\x9C\x88", false},
        {"stray continuation", "a\x88", false},
        {"four bytes", "\xF0\x9F\x8E\xB5", true},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"GBK", "\xD4\xC2\xB9\xE2", false},
        {"a surrogate after CJK", cjk + "\xED\xA0\x80" + cjk, false},
        {"an overlong form after CJK", cjk + "\xE0\x9F\xBF", false},
        {"E0 and ED in a run of CJK", cjk + "\xE0\xA0\x80\xED\x9F\xBF" + cjk, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(isValidUtf8(r.text), r.valid);
    }
}

} // namespace
} // namespace yuesheng
