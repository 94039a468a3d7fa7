/*
 * Runs one HTTP server for the whole test suite and decides what each address answers.
 * SetUpTestSuite registers the handlers before it starts the server; they answer from a fixed
 * table of pages, from a body built per request, with a bare status, or with a stream that stays
 * open. The suite's functions and the stream's handler share a stop flag, cleared before the
 * server exists and set before it is deleted, so that an open stream ends instead of running on
 * during the teardown.
 */
#include "web_browser_fixture.h"

#include "core/text_codec.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace yuesheng::test {

std::string gbk(const std::string& utf8) {
    return utf8ToGbk(utf8);
}

namespace {

// contentType is sent as it stands, so its charset has to match the bytes of body: "links-gbk"
// names gbk and passes its text through gbk() for that reason.
struct Page {
    std::string contentType;
    std::string body;
};

const std::map<std::string, Page>& pages() {
    // Built once, on the first request, which the language makes thread-safe; after that it is
    // only read, so handlers on several server threads need no lock.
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

// Atomic because the test's thread writes it while a server thread reads it in the /slow handler.
std::atomic<bool> stopServing{false};

} // namespace

void WebBrowserTest::SetUpTestSuite() {
    // TearDownTestSuite leaves the flag set; without this line a repeated run of the suite would
    // get a /slow that ends after its first chunk.
    stopServing = false;
    server = new HttpFixture;
    auto& http = server->server();
    // The name may hold word characters and hyphens: "/p/a-again" looks up "a-again". A name the
    // table lacks gets a 404 without a body.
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
                // offset counts the bytes sent so far, so it is 0 on the first call only. The
                // title goes out at once and the browser can report it while the page is still
                // loading.
                if (offset == 0) {
                    const std::string head = "<title>Slow</title><p>arriving";
                    return sink.write(head.data(), head.size());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Returning false ends the stream, either because the suite is stopping or because
                // the write failed. The flag is read after the sleep, so a stop is noticed within
                // about 50 ms.
                return !stopServing && sink.write(" ", 1);
            });
    });
    server->start();
}
void WebBrowserTest::TearDownTestSuite() {
    stopServing = true;
    delete server;
    server = nullptr;
}

} // namespace yuesheng::test
