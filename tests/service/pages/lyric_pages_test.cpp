/*
 * Renders the result pages without a server and reads them back as the program reads a fetched
 * page: the renderer's text goes through pageLinkLines() and then extractResults(). A title passes
 * only if it survives that round trip in the expected form. The inputs include titles, singers and
 * queries that could break the markup or be taken for the page's own markers, and both page
 * encodings are covered.
 */
#include "pages/lyric_pages.h"

#include "core/result_extraction.h"
#include "core/search.h"
#include "core/text_codec.h"
#include "support/page_reading.h"

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

// Nothing connects to this address. The entries hold bare paths, and reading back resolves them
// against it, so the expected URLs start with it.
const std::string origin = "http://127.0.0.1:9";

// Takes UTF-8 only; a GBK page has to be converted by the caller first.
ExtractedResults readBack(const std::string& utf8Page) {
    return extractResults(test::pageLinkLines(utf8Page, origin));
}

TEST(LyricPages, TitlesReadBackByTheProgramsRules) {
    struct Row {
        const char* name;
        std::string title, singer;
        std::string shown; // what the program lists, after 下载:
    };
    // Straight quotes come back as the full-width ＂, while &, < and > return unchanged. TAB and
    // line break turn into blanks, so "one\ttwo\nthree" by "s" is listed as "one two three s". A
    // control character or blank at the end disappears: "月搜索\x01" is listed as "月搜索". Characters
    // outside GBK must survive too, although the extracted title is held as GBK.
    const Row rows[] = {
        {"title and singer", "月光光", "客家童谣", "月光光 客家童谣"},
        {"no singer", "茉莉花", "", "茉莉花"},
        {"straight quote in title", "Say \"hi\"", "A", "Say ＂hi＂ A"},
        {"straight quote in singer", "T", "The \"Band\"", "T The ＂Band＂"},
        {"markup characters", "<b>Tom & Jerry's</b>", "x>y", "<b>Tom & Jerry's</b> x>y"},
        {"TAB and line break", "one\ttwo\nthree", "s", "one two three s"},
        {"the title marker inside", "搜索 \"x", "s", "搜索 ＂x s"},
        {"the LRC marker inside", "LRC歌词下载", "s", "LRC歌词下载 s"},
        {"title marker formed at the end", "月搜索\x01", "", "月搜索"},
        {"singer ending in the marker's blank", "T", "搜索 ", "T 搜索"},
        {"outside GBK", "星星 🌟", "ǅ", "星星 🌟 ǅ"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string page = renderResultsPage("q", {{r.title, r.singer, "/lrc/7.lrc"}});
        const ExtractedResults got = readBack(page);
        ASSERT_EQ(got.results.size(), 1u);
        EXPECT_TRUE(got.titleSeen);
        EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:" + r.shown);
        EXPECT_EQ(got.results[0].Url, origin + "/lrc/7.lrc");
        EXPECT_FALSE(test::showsNothingFound(page));
    }
}

TEST(LyricPages, SeveralResultsInOrderAndTitlesWithoutLrcLinks) {
    // The middle entry has no LRC path. It must yield no result, and the third must keep its own
    // link instead of being paired with the second title.
    const std::string page = renderResultsPage(
        "q", {{"一", "a", "/lrc/1.lrc"}, {"二", "b", ""}, {"三", "c", "/lrc/3.lrc"}});
    const ExtractedResults got = readBack(page);
    ASSERT_EQ(got.results.size(), 2u);
    EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:一 a");
    EXPECT_EQ(gbkToUtf8(got.results[1].Title), "下载:三 c");
    EXPECT_EQ(got.results[1].Url, origin + "/lrc/3.lrc");

    const ExtractedResults titlesOnly = readBack(renderResultsPage("q", {{"二", "b", ""}}));
    // Titles without any LRC link are a different outcome from nothing found: titleSeen stays
    // true.
    EXPECT_TRUE(titlesOnly.titleSeen);
    EXPECT_TRUE(titlesOnly.results.empty());
}

TEST(LyricPages, NothingFoundPageEscapesTheQuery) {
    // Written out raw, the leading "> would close a quoted attribute and its tag, and the script
    // would become markup.
    const std::string query = "\"><script>alert(1)</script>";
    // A results page without entries has to behave like the nothing-found page, so both go through
    // the same checks.
    for (const std::string& page : {renderNothingFoundPage(query), renderResultsPage(query, {})}) {
        EXPECT_TRUE(test::showsNothingFound(page));
        EXPECT_FALSE(readBack(page).titleSeen);
        EXPECT_EQ(page.find("<script>"), std::string::npos);
    }
}

TEST(LyricPages, ControlCharactersOfTheQueryNeverReachThePage) {
    // As a query decodes from %00, %01 and %7F.
    const std::string query = std::string("a\0b", 3) + "\x01"
                                                       "c\x7F";
    for (const PageEncoding encoding : {PageEncoding::Utf8, PageEncoding::Gbk}) {
        SCOPED_TRACE(encoding == PageEncoding::Utf8 ? "UTF-8" : "GBK");
        for (std::string page : {renderNothingFoundPage(query, encoding),
                                 renderResultsPage(query, {{"t", "s", "/lrc/1.lrc"}}, encoding)}) {
            if (encoding == PageEncoding::Gbk)
                page = gbkToUtf8(page);
            // The length is given because the literal begins with a NUL. Without it the string
            // would be empty, and the search would find nothing whatever the page held.
            EXPECT_EQ(page.find_first_of(std::string("\0\x01\x7F", 3)), std::string::npos);
            // Each of the three control characters is replaced by one U+FFFD, not dropped, so the
            // letters around them stay apart. This holds for the GBK page after conversion as
            // well.
            EXPECT_NE(page.find("a\uFFFDb\uFFFDc\uFFFD"), std::string::npos);
        }
    }
}

TEST(LyricPages, GbkPageDeclaresItsCharset) {
    const std::vector<PageEntry> entries = {{"小河淌水", "云南民歌", "/lrc/2.lrc"}};
    const std::string gbk = renderResultsPage("小河", entries, PageEncoding::Gbk);
    // The GBK bytes of these names are not valid UTF-8, so this shows that the text was converted
    // and not just labelled as GBK.
    EXPECT_FALSE(isValidUtf8(gbk));
    EXPECT_NE(gbk.find("<meta charset=\"gbk\">"), std::string::npos);
    EXPECT_NE(gbk.find(std::string(marker::lrcLink)), std::string::npos);
    const ExtractedResults got = readBack(gbkToUtf8(gbk));
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:小河淌水 云南民歌");
    EXPECT_EQ(pageContentType(PageEncoding::Gbk), "text/html; charset=gbk");
}

// A blank is written as %20 and not as a plus, and /, & and ? are encoded so that they stay inside
// the query value. 歌 becomes its three UTF-8 bytes.
TEST(LyricPages, SearchHrefEncodesTheQueryAsUtf8) {
    EXPECT_EQ(searchHref("a b/&?"), "/lyric.so?query=a%20b%2F%26%3F");
    EXPECT_EQ(searchHref("歌"), "/lyric.so?query=%E6%AD%8C");
}

} // namespace
} // namespace yuesheng::service
