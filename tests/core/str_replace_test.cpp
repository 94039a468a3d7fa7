/*
 * Checks replacement of all occurrences without regard to ASCII case, in GBK text where a
 * double-byte character must be matched as a whole. Each table row is one independent call.
 */
#include "core/str_replace.h"

#include <gtest/gtest.h>

namespace yuesheng {
namespace {

struct Row {
    const char* name;
    std::string text, pattern, replacement, expected;
};

TEST(StrReplace, Table) {
    // Replaced text is not searched again: aXa gives aaXaa. In D5 A A B the first A belongs to D5,
    // so the match starts at the second. The literals are split after \xD5 because a hex escape
    // would swallow the A and B that follow.
    const std::vector<Row> rows = {
        {"upper and lower case occurrence", "abXcdxe", "x", "-", "ab-cd-e"},
        {"empty pattern", "abc", "", "-", "abc"},
        {"empty text", "", "a", "-", ""},
        {"replacement holds the pattern", "aXa", "a", "aa", "aaXaa"},
        {"overlap: first occurrence only", "aaa", "aa", "b", "ba"},
        {"case of the output from the text", "Hello", "LL", "ll", "Hello"},
        {"no occurrence", "abc", "z", "-", "abc"},
        // D5 41 is one GBK character whose trail byte reads as 'A'.
        {"no match on a trail byte", "\xD5" "AB", "AB", "-", "\xD5" "AB"},
        {"match after a double-byte character", "\xD5" "AAB", "AB", "-", "\xD5" "A-"},
        {"double-byte pattern", "\xCB\xD1\xCB\xF7 \"x", "\xCB\xD1\xCB\xF7 \"",
         "\xCF\xC2\xD4\xD8:", "\xCF\xC2\xD4\xD8:x"},
        {"trail byte not upper-cased", "\xD5" "a", "\xD5" "A", "-", "\xD5" "a"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(StrReplace(r.text, r.pattern, r.replacement), r.expected);
    }
}

} // namespace
} // namespace yuesheng
