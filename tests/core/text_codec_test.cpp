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
        if (r.gbk != "?") {
            EXPECT_EQ(gbkToUtf8(r.gbk), r.utf8);
        }
    }
    EXPECT_EQ(gbkToUtf8("a\xFF"
                        "b"),
              "a\xEF\xBF\xBD"
              "b")
        << "a byte that begins no character";
}

} // namespace
} // namespace yuesheng
