#pragma once
// The browser control against a real WebEngine page and pages of our own server: the
// server's pages, and a control with counts of its events and the queries asked of it.
#include "platform/WebBrowser1.h"

#include "support/http_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << s.toStdString();
}
inline void PrintTo(const QUrl& u, std::ostream* os) {
    *os << u.toString().toStdString();
}

namespace yuesheng::test {

using Lines = std::vector<std::string>;

/// utf8 as GBK bytes.
std::string gbk(const std::string& utf8);

/// Serves /p/NAME (the pages of web_browser_fixture.cpp), /many (10,000 links),
/// /404-empty, /404-page (a 404 with a page of the site) and /slow (never finishes).
class WebBrowserTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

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

    static inline HttpFixture* server = nullptr;
    std::unique_ptr<TKezWebBrowser> browser;
    int titles = 0;
    int completes = 0;
};

} // namespace yuesheng::test
