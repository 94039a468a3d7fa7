/*
 * Checks how search results are built from the links of a page, given as lines of text, TAB and
 * address in GBK bytes. A line holding the search marker supplies a title, and the LRC line right
 * behind it supplies the address of that result. The table covers pages with missing halves, stray
 * quotes and stray TABs, and one loop compares the flag, the count and each result in order.
 */
#include "core/result_extraction.h"

#include <gtest/gtest.h>

namespace yuesheng {
namespace {

// The marker ends with the opening quote. Replacing the whole marker with the prefix removes that
// quote, so the next one found is the end of the title.
const std::string mark = "\xCB\xD1\xCB\xF7 \"";    // 搜索 "
const std::string lrc = "LRC\xB8\xE8\xB4\xCA\xCF\xC2\xD4\xD8"; // LRC歌词下载
const std::string prefix = "\xCF\xC2\xD4\xD8:";    // 下载:

std::string link(const std::string& text, const std::string& href) { return text + "\t" + href; }

struct Row {
    const char* name;
    std::vector<std::string> lines;
    // True as soon as a title line was met, even when no result came of it.
    bool titleSeen;
    Flrcs results;
};

TEST(ExtractResults, Table) {
    // A title is the whole line, marker replaced, up to the first quote: a"b, marker, C" is cut to
    // a, and without a quote the title is empty. The address is what follows the first TAB of the
    // LRC line, or the whole line when it has no TAB.
    const std::vector<Row> rows = {
        {"no links", {}, false, {}},
        {"no title line", {link("home", "http://h/"), link(lrc, "http://h/0.lrc")}, false, {}},
        {"title lines without LRC lines",
         {link(mark + "A\"", "http://h/a"), link("next", "http://h/n")},
         true,
         {}},
        {"title line last", {link("x", "y"), link(mark + "A\"", "http://h/a")}, true, {}},
        {"two title lines in a row: only the second forms a result",
         {link(mark + "A\"", "u1"), link(mark + "B\"", "u2"), link(lrc, "http://h/b.lrc")},
         true,
         {{prefix + "B", "http://h/b.lrc"}}},
        {"text in front of the marker stays in front of the prefix",
         {link("x" + mark + "ABC\" Singer", "u"), link(lrc, "http://h/0.lrc")},
         true,
         {{"x" + prefix + "ABC", "http://h/0.lrc"}}},
        {"no quote left: empty title",
         {link(mark + "ABC", "u"), link(lrc, "http://h/0.lrc")},
         true,
         {{"", "http://h/0.lrc"}}},
        {"a quote in front of the marker cuts there",
         {link("a\"b" + mark + "C\"", "u"), link(lrc, "x")},
         true,
         {{"a", "x"}}},
        {"quote only in the address",
         {link(mark + "ABC", "u\"v"), link(lrc, "x")},
         true,
         {{prefix + "ABC\tu", "x"}}},
        {"LRC line without TAB is the address", {link(mark + "A\"", "u"), lrc}, true, {{prefix + "A", lrc}}},
        {"LRC line whose only TAB is last", {link(mark + "A\"", "u"), lrc + "\t"}, true, {{prefix + "A", ""}}},
        {"LRC line with TAB in its text",
         {link(mark + "A\"", "u"), lrc + "\tx\thttp://h/1.lrc"},
         true,
         {{prefix + "A", "x\thttp://h/1.lrc"}}},
        {"three pairs in page order",
         {link(mark + "1\"", "u"), link(lrc, "a"), link(mark + "2\"", "u"), link(lrc, "b"),
          link("other", "o"), link(mark + "3\"", "u"), link(lrc, "c")},
         true,
         {{prefix + "1", "a"}, {prefix + "2", "b"}, {prefix + "3", "c"}}},
        {"an LRC line that is also a title line",
         {link(mark + "1\"", "u"), link(lrc + mark + "2\"", "a"), link(lrc, "b")},
         true,
         {{prefix + "1", "a"}, {lrc + prefix + "2", "b"}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ExtractedResults got = extractResults(r.lines);
        EXPECT_EQ(got.titleSeen, r.titleSeen);
        // Stops here on a wrong count, because the loop below indexes both lists with the expected
        // size.
        ASSERT_EQ(got.results.size(), r.results.size());
        for (std::size_t i = 0; i < r.results.size(); ++i) {
            EXPECT_EQ(got.results[i].Title, r.results[i].Title);
            EXPECT_EQ(got.results[i].Url, r.results[i].Url);
        }
    }
}

} // namespace
} // namespace yuesheng
