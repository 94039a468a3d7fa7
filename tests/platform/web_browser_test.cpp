// The browser control against a real WebEngine page and pages of our own server.
#include "platform/WebBrowser1.h"

#include "core/search.h"
#include "core/text_codec.h"
#include "support/http_fixture.h"
#include "support/wait.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << s.toStdString();
}
inline void PrintTo(const QUrl& u, std::ostream* os) {
    *os << u.toString().toStdString();
}

namespace yuesheng {
namespace {

using Lines = std::vector<std::string>;

using test::waitUntil;

struct Page {
    std::string contentType;
    std::string body;
};

std::string gbk(const std::string& utf8) {
    return utf8ToGbk(utf8);
}

const std::map<std::string, Page>& pages() {
    static const std::map<std::string, Page> all = {
        {"a", {"text/html; charset=utf-8", "<title>A</title><p>a</p>"}},
        {"a-again", {"text/html; charset=utf-8", "<title>A</title><p>same title</p>"}},
        {"script-value",
         {"text/html; charset=utf-8", "<title>S</title><script>window.pageValue='page';</script>"}},
        {"elements",
         {"text/html; charset=utf-8",
          R"(<title>E</title><body>
            <INPUT value="再试一次" id="Box" class="c" type="text" title="标题">
            <input value="trail ">
            <input value="癮">
            <div></div>
            <a href="/x" uigs="u">u</a>
            <svg><foreignObject id="fo"></foreignObject></svg>)"}},
        {"script-error",
         {"text/html; charset=utf-8",
          R"(<input value="再试一次"><img src="/img/info_48.png"><a href="/one">one</a>
            <script>
              Array.prototype.push = function () { throw new Error('tampered'); };
              String.prototype.indexOf = function () { return -1; };
              window.onerror = null;
              throw new Error('page script fails');
            </script>)"}},
        {"img-capitals", {"text/html", R"(<img src="/IMG/INFO_48.PNG">)"}},
        {"img-query", {"text/html", R"(<img src="/x.png"><img src="/img/info_48.png?v=2">)"}},
        {"img-plain", {"text/html", R"(<img src="/img/info_48.png">)"}},
        {"img-empty-src", {"text/html", R"(<img src="">)"}},
        {"no-images", {"text/html", "<p>nothing</p>"}},
        {"links",
         {"text/html; charset=utf-8", R"(<a href="/one">first</a><a href="/empty"></a>)"
                                      R"(<a href="/tab" style="white-space:pre">a	b</a>)"
                                      R"(<a href="/lrc/1.lrc">LRC歌词下载</a>)"}},
        {"links-utf8",
         {"text/html; charset=utf-8",
          R"(<a href="/s">搜索 "晴天"</a><a href="/l">LRC歌词下载</a>)"}},
        {"links-gbk",
         {"text/html; charset=gbk",
          gbk(R"(<a href="/s">搜索 "晴天"</a><a href="/l">LRC歌词下载</a>)")}},
    };
    return all;
}

std::string manyLinks() {
    std::string body = "<title>many</title>";
    for (int i = 0; i < 10000; ++i)
        body += "<a href=\"/r/" + std::to_string(i) + "\">link " + std::to_string(i) + "</a>\n";
    return body;
}

std::atomic<bool> stopServing{false};

class WebBrowserTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stopServing = false;
        server = new test::HttpFixture;
        auto& http = server->server();
        http.Get(R"(/p/([\w-]+))", [](const httplib::Request& req, httplib::Response& res) {
            const auto page = pages().find(req.matches[1]);
            if (page == pages().end()) {
                res.status = 404;
                return;
            }
            res.set_content(page->second.body, page->second.contentType);
        });
        http.Get("/many", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(manyLinks(), "text/html");
        });
        http.Get("/404-empty",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        http.Get("/404-page", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<title>gone</title><input value=\"site page\">", "text/html");
        });
        // A page that never finishes: a blank every 50 ms for as long as it is read.
        http.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            // "Text/html": the server compresses text/* types, which holds the chunks back.
            res.set_chunked_content_provider(
                "Text/html; charset=utf-8", [](std::size_t offset, httplib::DataSink& sink) {
                    if (offset == 0) {
                        const std::string head = "<title>Slow</title><p>arriving";
                        return sink.write(head.data(), head.size());
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    return !stopServing && sink.write(" ", 1);
                });
        });
        server->start();
    }
    static void TearDownTestSuite() {
        stopServing = true;
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        browser = std::make_unique<TKezWebBrowser>();
        QObject::connect(browser.get(), &TKezWebBrowser::OnTitleChange, [this] { ++titles; });
        QObject::connect(browser.get(), &TKezWebBrowser::OnDownloadComplete,
                         [this] { ++completes; });
    }

    static QString address(const std::string& path) {
        return QString::fromStdString(server->url(path));
    }

    // Navigates and expects no event inside the call; then at least one title change.
    bool begin(const QString& url) {
        titles = completes = 0;
        browser->Navigate(url);
        EXPECT_EQ(titles + completes, 0) << "an event came from inside Navigate";
        return waitUntil([this] { return titles > 0; });
    }
    // Navigates and waits for both events.
    bool load(const QString& url) {
        return begin(url) && waitUntil([this] { return completes > 0; });
    }

    // Asks a query; its reply must come later, from the event loop.
    template <class T, class Start> PageReply<T> ask(Start start) {
        struct State {
            int calls = 0;
            PageReply<T> reply;
        };
        auto state = std::make_shared<State>();
        start([state](const PageReply<T>& reply) {
            ++state->calls;
            state->reply = reply;
        });
        EXPECT_EQ(state->calls, 0) << "answered inside the call";
        EXPECT_TRUE(waitUntil([&] { return state->calls > 0; }));
        return state->reply;
    }
    PageReply<bool> hasElement(const std::string& tag, const std::string& name,
                               const std::string& value) {
        return ask<bool>([&](BoolReply r) { browser->HasElement(tag, name, value, std::move(r)); });
    }
    PageReply<bool> hasImage(const std::string& text) {
        return ask<bool>([&](BoolReply r) { browser->HasImage(text, std::move(r)); });
    }
    PageReply<Lines> getLinks() {
        return ask<Lines>([&](LinesReply r) { browser->GetLinks(std::move(r)); });
    }
    PageReading readPage(const PageQuestions& questions) {
        std::optional<PageReading> reading;
        browser->ReadPage(questions, [&](const PageReading& r) { reading = r; });
        EXPECT_FALSE(reading) << "answered inside the call";
        EXPECT_TRUE(waitUntil([&] { return reading.has_value(); }));
        return reading.value_or(PageReading{});
    }

    static inline test::HttpFixture* server = nullptr;
    std::unique_ptr<TKezWebBrowser> browser;
    int titles = 0;
    int completes = 0;
};

TEST_F(WebBrowserTest, EveryNavigationReportsTitleAndCompletion) {
    // Same address and same title in a row: the engine itself reports no title change.
    const std::vector<std::string> sequence = {"about:blank", "about:blank", "/p/a",
                                               "/p/a",        "/p/a-again",  "about:blank"};
    for (const std::string& step : sequence) {
        SCOPED_TRACE(step);
        const QString url = step.front() == '/' ? address(step) : QString::fromStdString(step);
        ASSERT_TRUE(load(url));
        EXPECT_EQ(browser->url(), QUrl(url));
    }
}

TEST_F(WebBrowserTest, TitleArrivesForPagesThatNeverFinish) {
    ASSERT_TRUE(begin(address("/slow")));
    ASSERT_TRUE(waitUntil([this] { return browser->title() == QStringLiteral("Slow"); }));
    // The same address again: same title, and no load event of its own either.
    ASSERT_TRUE(begin(address("/slow")));
    EXPECT_EQ(completes, 0);
}

TEST_F(WebBrowserTest, StoppedPageThenBlankEndsOnBlank) {
    ASSERT_TRUE(begin(address("/slow")));
    browser->Stop();
    ASSERT_TRUE(load(QStringLiteral("about:blank")));
    EXPECT_EQ(browser->url(), QUrl(QStringLiteral("about:blank")));
    const PageReply<bool> marker = hasImage(std::string(marker::failedFetchImage));
    EXPECT_TRUE(marker.ok);
    EXPECT_FALSE(marker.value);
    EXPECT_EQ(browser->url(), QUrl(QStringLiteral("about:blank")));
}

TEST_F(WebBrowserTest, CallsInQuickSuccessionEndOnTheLastPage) {
    const QString refused = QStringLiteral("http://127.0.0.1:%1/").arg(test::refusedPort());
    const QString blank = QStringLiteral("about:blank");
    const QString stop; // a step that calls Stop
    struct Row {
        const char* name;
        std::vector<QString> steps;
        QString finalUrl;
        bool errorPage;
    };
    const std::vector<Row> rows = {
        {"slow page replaced", {address("/slow"), blank}, blank, false},
        {"failing page replaced", {refused, address("/p/a")}, address("/p/a"), false},
        {"page replaced by a failing one", {address("/p/a"), refused}, QString(), true},
        {"slow page replaced by an HTTP error",
         {address("/slow"), address("/404-empty")},
         QString(),
         true},
        {"slow page stopped before it began", {address("/slow"), stop}, blank, false},
        {"many in a row",
         {address("/p/a"), address("/slow"), refused, blank, address("/p/a-again")},
         address("/p/a-again"),
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(load(blank));
        titles = completes = 0;
        for (const QString& step : row.steps) {
            if (step.isNull())
                browser->Stop();
            else
                browser->Navigate(step);
        }
        ASSERT_TRUE(waitUntil([this] { return titles > 0 && completes > 0; }));
        const PageReply<bool> marker = hasImage(std::string(marker::failedFetchImage));
        ASSERT_TRUE(marker.ok) << marker.error;
        EXPECT_EQ(marker.value, row.errorPage);
        if (!row.finalUrl.isNull()) {
            EXPECT_EQ(browser->url(), QUrl(row.finalUrl));
        }
    }
}

TEST_F(WebBrowserTest, ExecScriptRunsInThePagesWorld) {
    ASSERT_TRUE(load(address("/p/script-value")));
    titles = 0;
    browser->execScript(QStringLiteral("document.title = 'seen ' + window.pageValue"),
                        QStringLiteral("JavaScript"));
    ASSERT_TRUE(waitUntil([this] { return titles > 0; }));
    EXPECT_EQ(browser->title(), QStringLiteral("seen page"));
    EXPECT_THROW(browser->execScript(QStringLiteral("x = 1"), QStringLiteral("VBScript")),
                 std::runtime_error);
}

TEST_F(WebBrowserTest, FailedLoadsShowTheErrorPage) {
    struct Row {
        const char* name;
        QString url;
        bool errorPage;
    };
    const std::vector<Row> rows = {
        {"refused port",
         QStringLiteral("http://127.0.0.1:%1/lyric.so?query=x").arg(test::refusedPort()), true},
        {"HTTP error without a page", address("/404-empty"), true},
        {"HTTP error with a page", address("/404-page"), false},
        {"invalid address", QStringLiteral("http://[::1"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(load(row.url));
        const PageReply<bool> marker = hasImage(std::string(marker::failedFetchImage));
        ASSERT_TRUE(marker.ok) << marker.error;
        EXPECT_EQ(marker.value, row.errorPage);
        if (!row.errorPage) {
            EXPECT_TRUE(hasElement("input", "value", "site page").value);
        }
    }
}

TEST_F(WebBrowserTest, HasElementRules) {
    ASSERT_TRUE(load(address("/p/elements")));
    const std::string again(marker::nothingFoundValue); // 再试一次
    struct Row {
        const char* name;
        std::string tag, attribute, value;
        bool expected;
    };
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
        const Lines expected = {gbk("搜索 \"晴天\"\t") + base + "/s",
                                std::string(marker::lrcLink) + "\t" + base + "/l"};
        EXPECT_EQ(reply.value, expected);
    }
}

TEST_F(WebBrowserTest, GetLinksReadsLargePages) {
    ASSERT_TRUE(load(address("/many")));
    const PageReply<Lines> reply = getLinks();
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_EQ(reply.value.size(), 10000u);
    EXPECT_EQ(reply.value.front(), "link 0\t" + server->url("/r/0"));
    EXPECT_EQ(reply.value.back(), "link 9999\t" + server->url("/r/9999"));
}

TEST_F(WebBrowserTest, QueriesAnswerOnAPageWhoseScriptsFailAndTamper) {
    ASSERT_TRUE(load(address("/p/script-error")));
    const std::string again(marker::nothingFoundValue);
    EXPECT_TRUE(hasElement("input", "value", again).value);
    EXPECT_TRUE(hasImage("info_48.png").value);
    EXPECT_EQ(getLinks().value, Lines{"one\t" + server->url("/one")});
}

TEST_F(WebBrowserTest, ReadPageAnswersAsTheSeparateQueriesDo) {
    const PageQuestions questions{
        std::string(marker::failedFetchImage), std::string(marker::nothingFoundTag),
        std::string(marker::nothingFoundAttribute), std::string(marker::nothingFoundValue)};
    for (const char* page : {"elements", "script-error", "links", "img-capitals", "no-images"}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(load(address(std::string("/p/") + page)));
        const PageReading reading = readPage(questions);
        const PageReply<bool> image = hasImage(questions.imageText);
        const PageReply<bool> element =
            hasElement(questions.tagName, questions.attributeName, questions.attributeValue);
        const PageReply<Lines> links = getLinks();
        ASSERT_TRUE(reading.image.ok && reading.element.ok && reading.links.ok);
        EXPECT_EQ(reading.image.value, image.value);
        EXPECT_EQ(reading.element.value, element.value);
        EXPECT_EQ(reading.links.value, links.value);
        EXPECT_TRUE(reading.parsed);
    }
}

TEST_F(WebBrowserTest, ReadPageTellsAPageThatIsStillArriving) {
    ASSERT_TRUE(begin(address("/slow")));
    ASSERT_TRUE(waitUntil([this] { return browser->title() == QStringLiteral("Slow"); }));
    const PageReading reading = readPage({"x", "p", "id", "y"});
    ASSERT_TRUE(reading.links.ok);
    EXPECT_FALSE(reading.parsed);
}

TEST_F(WebBrowserTest, CallsMadeBeforeThePageExistsRunOnItInOrder) {
    browser = std::make_unique<TKezWebBrowser>(nullptr, PageStart::Later);
    QObject::connect(browser.get(), &TKezWebBrowser::OnTitleChange, [this] { ++titles; });
    QObject::connect(browser.get(), &TKezWebBrowser::OnDownloadComplete, [this] { ++completes; });
    browser->Navigate(address("/slow"));
    browser->Stop();
    browser->Navigate(address("/p/links"));
    browser->execScript(QStringLiteral("window.early = 1"), QStringLiteral("JavaScript"));
    bool answered = false;
    browser->HasImage("x", [&](const PageReply<bool>&) { answered = true; });
    EXPECT_FALSE(browser->hasPage());
    EXPECT_TRUE(browser->url().isEmpty());

    // A control with a page, asked now: by its answer the first would have answered too.
    TKezWebBrowser other;
    bool otherAnswered = false;
    other.HasImage("x", [&](const PageReply<bool>&) { otherAnswered = true; });
    ASSERT_TRUE(waitUntil([&] { return otherAnswered; }));
    EXPECT_FALSE(answered);
    EXPECT_EQ(titles + completes, 0);

    browser->createPage();
    ASSERT_TRUE(waitUntil([&] { return answered && titles > 0 && completes > 0; }));
    EXPECT_EQ(browser->url(), QUrl(address("/p/links")));
    EXPECT_EQ(getLinks().value.size(), 4u);
}

TEST_F(WebBrowserTest, NoReplyAfterTheControlIsDestroyed) {
    ASSERT_TRUE(load(address("/p/links")));
    auto calls = std::make_shared<int>(0);
    browser->GetLinks([calls](const PageReply<Lines>&) { ++*calls; });
    browser->HasImage("info_48.png", [calls](const PageReply<bool>&) { ++*calls; });
    browser.reset();
    // A control of its own, asked after: its answer comes after any the first would give.
    TKezWebBrowser other;
    bool answered = false;
    other.HasImage("x", [&](const PageReply<bool>&) { answered = true; });
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    EXPECT_EQ(*calls, 0);
}

} // namespace
} // namespace yuesheng
