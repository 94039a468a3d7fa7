// The browser control's navigations and events, the calls it keeps until its page
// exists, and its end.
#include "web_browser_fixture.h"

#include "core/search.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <stdexcept>

namespace yuesheng::test {
namespace {

TEST_F(WebBrowserTest, EveryNavigationReportsTitleAndCompletion) {
    // Same address and same title in a row: the engine itself reports no title change.
    const std::vector<std::string> sequence = {"about:blank", "about:blank", "/p/a",
                                               "/p/a",        "/p/a-again",  "about:blank"};
    // load sets both counts to zero before it navigates, so each step has to bring its own title
    // change and its own completion; events of the step before cannot stand in for them.
    for (const std::string& step : sequence) {
        SCOPED_TRACE(step);
        const QString url = step.front() == '/' ? address(step) : QString::fromStdString(step);
        ASSERT_TRUE(load(url));
        EXPECT_EQ(browser->url(), QUrl(url));
    }
}

TEST_F(WebBrowserTest, TitleArrivesForPagesThatNeverFinish) {
    // begin and not load: load would also wait for a completion, which this page does not give.
    ASSERT_TRUE(begin(address("/slow")));
    // begin returns at the first title event, whatever the title is by then, so the page's own
    // title is waited for separately.
    ASSERT_TRUE(waitUntil([this] { return browser->title() == QStringLiteral("Slow"); }));
    // The same address again: same title, and no load event of its own either.
    ASSERT_TRUE(begin(address("/slow")));
    // begin cleared the count before the second navigation, so this covers the time from that call
    // to its first title event.
    EXPECT_EQ(completes, 0);
}

TEST_F(WebBrowserTest, StoppedPageThenBlankEndsOnBlank) {
    ASSERT_TRUE(begin(address("/slow")));
    browser->Stop();
    // The stopped page may still have events under way, and load cannot tell whose event it
    // counts. The address and the content are therefore checked as well.
    ASSERT_TRUE(load(QStringLiteral("about:blank")));
    EXPECT_EQ(browser->url(), QUrl(QStringLiteral("about:blank")));
    // ok tells whether the query was answered, value what it found. The variable does not hide the
    // namespace marker in its own initializer, because a name before :: is looked up among
    // namespaces and types only.
    const PageReply<bool> marker = hasImage(std::string(marker::failedFetchImage));
    EXPECT_TRUE(marker.ok);
    EXPECT_FALSE(marker.value);
    // Checked again because the query ran the event loop, which gave a late navigation the chance
    // to replace the blank page.
    EXPECT_EQ(browser->url(), QUrl(QStringLiteral("about:blank")));
}

TEST_F(WebBrowserTest, CallsInQuickSuccessionEndOnTheLastPage) {
    const QString refused = QStringLiteral("http://127.0.0.1:%1/").arg(test::refusedPort());
    const QString blank = QStringLiteral("about:blank");
    // A default QString is null, which isNull tells apart from an empty one. In finalUrl null
    // means that the address is not compared.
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
        // Each row starts from a loaded blank page, so what it ends on comes from its own steps.
        // This is also why "slow page stopped before it began" expects blank: the stop leaves the
        // page that was there.
        ASSERT_TRUE(load(blank));
        titles = completes = 0;
        // The steps follow each other without a return to the event loop, so each call meets a
        // navigation that has had no chance to report anything.
        for (const QString& step : row.steps) {
            if (step.isNull())
                browser->Stop();
            else
                browser->Navigate(step);
        }
        // Waits for at least one event of each kind, not for one per step: replaced navigations
        // need not report on their own.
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
    // Cleared after the load, so the title change waited for below comes from the script.
    titles = 0;
    // The page's own script set pageValue to 'page', hence "seen page". A script run in a separate
    // world would not see that variable, and the title would read "seen undefined".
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
    // The two 404 rows differ only in the body: without one the control has to show its error
    // page, with one the site's page stays. The last address lacks its closing bracket, so it
    // fails as an address before any connection.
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
        // A missing marker alone could also mean an empty page, so the input that /404-page serves
        // is looked for too.
        if (!row.errorPage) {
            EXPECT_TRUE(hasElement("input", "value", "site page").value);
        }
    }
}

TEST_F(WebBrowserTest, CallsMadeBeforeThePageExistsRunOnItInOrder) {
    // Replaces the control made in SetUp. The signal connections belonged to the old object and
    // went with it, so they are made again below.
    browser = std::make_unique<TKezWebBrowser>(nullptr, PageStart::Later);
    QObject::connect(browser.get(), &TKezWebBrowser::OnTitleChange, [this] { ++titles; });
    QObject::connect(browser.get(), &TKezWebBrowser::OnDownloadComplete, [this] { ++completes; });
    browser->Navigate(address("/slow"));
    browser->Stop();
    // The last navigation before the page exists. The slow page asked for earlier was stopped, so
    // this is the address expected once createPage has run.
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
    // The three may arrive in any order, so they are waited for together.
    ASSERT_TRUE(waitUntil([&] { return answered && titles > 0 && completes > 0; }));
    EXPECT_EQ(browser->url(), QUrl(address("/p/links")));
    // /p/links holds four anchors, and the one without text counts as well.
    EXPECT_EQ(getLinks().value.size(), 4u);
}

TEST_F(WebBrowserTest, NoReplyAfterTheControlIsDestroyed) {
    ASSERT_TRUE(load(address("/p/links")));
    // Held by shared pointer and copied into both callbacks, so a reply that came too late would
    // still count in live memory and be seen by the last check.
    auto calls = std::make_shared<int>(0);
    browser->GetLinks([calls](const PageReply<Lines>&) { ++*calls; });
    browser->HasImage("info_48.png", [calls](const PageReply<bool>&) { ++*calls; });
    // Nothing has run the event loop since the two queries were asked, so both are still open when
    // the control goes.
    browser.reset();
    // A control of its own, asked after: its answer comes after any the first would give.
    TKezWebBrowser other;
    bool answered = false;
    other.HasImage("x", [&](const PageReply<bool>&) { answered = true; });
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    EXPECT_EQ(*calls, 0);
}

} // namespace
} // namespace yuesheng::test
