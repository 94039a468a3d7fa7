// The page queries of the browser control on real pages: HasElement, HasImage,
// GetLinks and the reading of a poll tick.
#include "web_browser_fixture.h"

#include "core/search.h"

namespace yuesheng::test {
namespace {

// Tag names, attribute names and values are compared without regard to ASCII case, but otherwise
// as a whole: a part of a value or a missing trailing blank is no match.
TEST_F(WebBrowserTest, HasElementRules) {
    ASSERT_TRUE(load(address("/p/elements")));
    // The constant holds GBK bytes, the encoding in which the queries take and return text.
    const std::string again(marker::nothingFoundValue); // 再试一次
    struct Row {
        const char* name;
        std::string tag, attribute, value;
        bool expected;
    };
    // In the row on trail bytes, 0x41 is the second half of a GBK character but also the ASCII
    // code of A. Folding works byte by byte and makes it 0x61, so B0 41 equals B0 61 although
    // these are two different characters.
    const std::vector<Row> rows = {
        {"tag written in capitals in the page", "input", "value", again, true},
        {"tag name given in capitals", "INPUT", "value", again, true},
        {"mixed-case tag name of the page", "FOREIGNOBJECT", "id", "fo", true},
        {"attribute name in capitals", "input", "VALUE", again, true},
        {"attribute name with a leading blank", "input", " value", again, false},
        {"attribute name outside the seven", "input", "title", gbk("标题"), false},
        {"value folded in ASCII", "input", "id", "BOX", true},
        {"type member", "input", "type", "Text", true},
        {"part of the value", "input", "value", gbk("再试"), false},
        {"member value with a trailing blank", "input", "value", "trail", false},
        {"the trailing blank given too", "input", "value", "trail ", true},
        {"empty value matches an empty member", "div", "id", "", true},
        {"class is no member of a script element", "input", "class", "c", false},
        {"page-defined attribute is no member", "a", "uigs", "u", false},
        {"GBK trail bytes fold too", "input", "value", "\xB0\x41", true}, // 癆 against 癮
        {"no element of the tag", "select", "value", again, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PageReply<bool> reply = hasElement(row.tag, row.attribute, row.value);
        // A query that failed is not the same as the answer false, so ok is checked before the
        // value counts.
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value, row.expected);
    }
}

TEST_F(WebBrowserTest, HasImageRules) {
    struct Row {
        const char* name;
        const char* page;
        std::string text;
        bool expected;
    };
    // The text may be any part of an image's source, in either case, which is why a source with a
    // query part after the name still matches. Empty text is part of every string but is defined
    // to match nothing.
    const std::vector<Row> rows = {
        {"name in capitals", "img-capitals", "info_48.png", true},
        {"name followed by a query part", "img-query", "info_48.png", true},
        {"text in capitals", "img-plain", "INFO_48.PNG", true},
        {"empty text", "img-plain", "", false},
        {"empty source", "img-empty-src", "empty-src", false},
        {"no images", "no-images", "info_48.png", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own page, so the page is loaded again before every query.
        ASSERT_TRUE(load(address(std::string("/p/") + row.page)));
        const PageReply<bool> reply = hasImage(row.text);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value, row.expected);
    }
}

TEST_F(WebBrowserTest, GetLinksGivesOneLinePerLink) {
    ASSERT_TRUE(load(address("/p/links")));
    const std::string base = server->url("");
    const PageReply<Lines> reply = getLinks();
    ASSERT_TRUE(reply.ok) << reply.error;
    // A line is the link text, a tab and the full address, in page order. Empty text leaves the
    // tab at the start, and text may hold a tab itself: "a\tb" gives three fields. The address is
    // therefore what follows the last tab, not the first.
    const Lines expected = {"first\t" + base + "/one", "\t" + base + "/empty",
                            "a\tb\t" + base + "/tab",
                            std::string(marker::lrcLink) + "\t" + base + "/lrc/1.lrc"};
    EXPECT_EQ(reply.value, expected);
}

TEST_F(WebBrowserTest, PagesInEitherCharsetGiveTheSameGbkLines) {
    const std::string base = server->url("");
    for (const char* page : {"links-utf8", "links-gbk"}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(load(address(std::string("/p/") + page)));
        const PageReply<Lines> reply = getLinks();
        ASSERT_TRUE(reply.ok) << reply.error;
        // One expected list serves both pages: the charset of the page must not show in the
        // result, and the tab is the same byte in GBK.
        const Lines expected = {gbk("搜索 \"晴天\"\t") + base + "/s",
                                std::string(marker::lrcLink) + "\t" + base + "/l"};
        EXPECT_EQ(reply.value, expected);
    }
}

TEST_F(WebBrowserTest, GetLinksReadsLargePages) {
    ASSERT_TRUE(load(address("/many")));
    const PageReply<Lines> reply = getLinks();
    ASSERT_TRUE(reply.ok) << reply.error;
    // Asserted before front() and back() are used, since these are undefined on an empty list.
    // With the count, the first and last lines show that nothing was cut off and the order was
    // kept.
    ASSERT_EQ(reply.value.size(), 10000u);
    EXPECT_EQ(reply.value.front(), "link 0\t" + server->url("/r/0"));
    EXPECT_EQ(reply.value.back(), "link 9999\t" + server->url("/r/9999"));
}

TEST_F(WebBrowserTest, QueriesAnswerOnAPageWhoseScriptsFailAndTamper) {
    // The page's own scripts fail and interfere with the page, so these answers show that the
    // queries do not depend on them behaving.
    ASSERT_TRUE(load(address("/p/script-error")));
    const std::string again(marker::nothingFoundValue);
    EXPECT_TRUE(hasElement("input", "value", again).value);
    EXPECT_TRUE(hasImage("info_48.png").value);
    EXPECT_EQ(getLinks().value, Lines{"one\t" + server->url("/one")});
}

TEST_F(WebBrowserTest, ReadPageAnswersAsTheSeparateQueriesDo) {
    // Filled by position: the image text first, then tag name, attribute name and attribute value.
    // All are strings, so a swapped pair would still compile and merely ask a different question.
    const PageQuestions questions{
        std::string(marker::failedFetchImage), std::string(marker::nothingFoundTag),
        std::string(marker::nothingFoundAttribute), std::string(marker::nothingFoundValue)};
    for (const char* page : {"elements", "script-error", "links", "img-capitals", "no-images"}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(load(address(std::string("/p/") + page)));
        // Taken from the same loaded page as the three separate queries below, so a difference can
        // only come from how the combined reading evaluates the page.
        const PageReading reading = readPage(questions);
        const PageReply<bool> image = hasImage(questions.imageText);
        const PageReply<bool> element =
            hasElement(questions.tagName, questions.attributeName, questions.attributeValue);
        const PageReply<Lines> links = getLinks();
        ASSERT_TRUE(reading.image.ok && reading.element.ok && reading.links.ok);
        EXPECT_EQ(reading.image.value, image.value);
        EXPECT_EQ(reading.element.value, element.value);
        EXPECT_EQ(reading.links.value, links.value);
        // load() has waited for the page, so it must count as fully parsed here, unlike in the
        // next test.
        EXPECT_TRUE(reading.parsed);
    }
}

TEST_F(WebBrowserTest, ReadPageTellsAPageThatIsStillArriving) {
    // begin() instead of load(), because the reading has to happen while the page is still on its
    // way.
    ASSERT_TRUE(begin(address("/slow")));
    // The title is known as soon as the head of the page has arrived, which gives a moment when
    // there is something to read but the rest is still missing.
    ASSERT_TRUE(waitUntil([this] { return browser->title() == QStringLiteral("Slow"); }));
    const PageReading reading = readPage({"x", "p", "id", "y"});
    // An unfinished page still gives a successful reading, so ok alone does not mean that the
    // links are complete. Whoever relies on something being absent has to look at parsed as well.
    ASSERT_TRUE(reading.links.ok);
    EXPECT_FALSE(reading.parsed);
}

} // namespace
} // namespace yuesheng::test
