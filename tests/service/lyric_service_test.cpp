/*
 * Runs the lyric service on loopback and checks what a client gets back from it. A test calls
 * start() with a folder, which creates a service without an upstream; port(), get() and search()
 * all rely on that service, so start() has to come first. Ordinary requests go through httplib and
 * their pages are read back with the program's own extraction rules. Where the target, the headers
 * or the method must reach the service exactly as written, the raw helpers send the request text
 * themselves and statusOf() picks the status out of the answer.
 */
#include "service/lyric_service.h"

#include "core/result_extraction.h"
#include "core/text_codec.h"
#include "support/descriptors_used_up.h"
#include "support/http_raw_client.h"
#include "support/lyric_test_service.h"
#include "support/page_reading.h"
#include "support/percent_encoded.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace yuesheng::service {
namespace {

// Taking the upstream out of the options leaves the folder as the one source of songs, so the
// tests need no network and their result counts depend on the files alone.
ServiceOptions folderOnly(const std::filesystem::path& folder) {
    ServiceOptions o;
    o.folder = folder;
    o.upstream.reset();
    return o;
}

// Binary mode rules out line-end translation, so CR LF and a BOM are compared just as they lie on
// the disk.
std::string fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The answer's head and body, or empty when none came.
std::string rawRequest(int port, const std::string& request) {
    // The added CR LF restores the blank line between head and body. The absolute-form test below
    // depends on it when it looks for "\r\n\r\n" followed by the file's text.
    const auto answer = test::rawExchange(port, request);
    return answer ? answer->head + "\r\n" + answer->body : std::string();
}

std::string rawGet(int port, const std::string& target, const std::string& extraHeaders = {}) {
    return rawRequest(port, test::getRequest(target, extraHeaders));
}

// Skips the nine characters of "HTTP/1.1 " and reads the number there: "HTTP/1.1 404 Not Found"
// gives 404, as atoi stops at the blank. An answer of 12 bytes or fewer, including the empty one
// of a failed exchange, gives 0, which no test expects.
int statusOf(const std::string& answer) {
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

class LyricServiceTest : public ::testing::Test {
  protected:
    void start(const std::filesystem::path& folder) {
        m_local = std::make_unique<test::LocalLyricService>(folderOnly(folder),
                                                            [](const std::string&) {});
    }
    // Each call has a client of its own, so no connection is carried from one request to the next.
    // The result is empty when the exchange failed; callers check it before they read from it.
    httplib::Result get(const std::string& target) {
        httplib::Client client("127.0.0.1", port());
        return client.Get(target);
    }
    // The query goes into the target unchanged, so the caller must have percent-encoded it. Links
    // are resolved against the service's own origin, which is why the results carry full URLs.
    ExtractedResults search(const std::string& encodedQuery) {
        const auto res = get("/lyric.so?query=" + encodedQuery);
        EXPECT_TRUE(res);
        // ASSERT_TRUE cannot be used in a function that returns a value, so this return is what
        // keeps a missing response from being dereferenced.
        if (!res)
            return {};
        EXPECT_EQ(res->status, 200);
        return extractResults(test::pageLinkLines(res->body, "http://" + m_local->host()));
    }
    int port() const { return m_local->port(); }

  private:
    // Null until start() has run.
    std::unique_ptr<test::LocalLyricService> m_local;
};

TEST_F(LyricServiceTest, SampleLibraryIsFoundListedAndServedAsStored) {
    const std::filesystem::path library = YUESHENG_SAMPLE_LIBRARY;
    start(library);
    struct Row {
        std::string query, shown, file;
    };
    const Row rows[] = {
        {"春天来了 山歌社", "春天来了 山歌社", "山歌社-春天来了.lrc"},
        {"月亮走", "月亮走 无名氏", "月亮走.lrc"},        // GBK, tags
        {"海边谣", "海边谣 渔歌队", "渔歌队-海边谣.lrc"}, // GBK, named singer-song
        {"摇篮曲", "摇篮曲 外婆", "外婆-摇篮曲.lrc"},     // BOM and CR LF
        {"morning road", "Morning Road Valley Singers", "Valley Singers-Morning Road.lrc"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        const ExtractedResults got = search(test::percentEncoded(r.query));
        ASSERT_EQ(got.results.size(), 1u);
        EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:" + r.shown);
        const std::string prefix = "http://127.0.0.1:" + std::to_string(port());
        ASSERT_TRUE(got.results[0].Url.starts_with(prefix + "/lrc/"));
        // Cutting off the prefix leaves the path from /lrc/ on, which is what get() takes, as its
        // client already holds host and port. The body is then compared with the file on disk, so
        // a GBK file must arrive as GBK and not converted.
        const auto lrc = get(got.results[0].Url.substr(prefix.size()));
        ASSERT_TRUE(lrc);
        EXPECT_EQ(lrc->body, fileBytes(library / r.file));
    }
}

TEST_F(LyricServiceTest, NothingOutsideTheFolderCanBeFetched) {
    test::TempFolder top;
    // Lies one level above the served folder, so a single ".." that took effect would reach it.
    top.write("secret.lrc", "[ti:SECRET]\n[00:01.00]SECRET-BYTES\n");
    std::filesystem::create_directory(top.path() / "lib");
    top.write("lib/song.lrc", "[ti:Song]\n[00:01.00]song\n");
    start(top.path() / "lib");
    // Shows that the folder's song is indexed and has the number 1. Without this the refusals
    // below could come from an empty service.
    ASSERT_EQ(statusOf(rawGet(port(), "/lrc/1.lrc")), 200);

    // Covers dots and slashes plain and encoded, backslashes, double encoding (%252e decodes once
    // to %2e), the overlong form %c0%af of a slash, a NUL after a good name, files asked for by
    // name instead of number, and numbers that are negative, hexadecimal or too large for 32 bits.
    // They are sent raw because a client library might tidy them up first.
    const char* targets[] = {
        "/lrc/../secret.lrc",
        "/lrc/..%2Fsecret.lrc",
        "/lrc/%2e%2e/secret.lrc",
        "/lrc/%2E%2E%2Fsecret.lrc",
        "/lrc/..%5Csecret.lrc",
        "/lrc/..\\secret.lrc",
        "/lrc/1.lrc/../../secret.lrc",
        "/lrc/%2e%2e%2f%2e%2e%2fsecret.lrc",
        "/lrc/%252e%252e%252fsecret.lrc",
        "/lrc/..%c0%afsecret.lrc",
        "/../secret.lrc",
        "/%2e%2e/secret.lrc",
        "/secret.lrc",
        "/lib/song.lrc",
        "/song.lrc",
        "/lrc/song.lrc",
        "/lrc/1.lrc%00.txt",
        "/lrc//etc/passwd",
        "/lrc/-1.lrc",
        "/lrc/0x1.lrc",
        "/lrc/99999999999999.lrc",
        "/lyric.so/../secret.lrc",
        "/lyric.so?query=../secret.lrc",
        "http://127.0.0.1/lrc/../secret.lrc",
        "http://127.0.0.1/../secret.lrc",
        "http://127.0.0.1/%2e%2e/secret.lrc",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        const std::string answer = rawGet(port(), target);
        EXPECT_EQ(answer.find("SECRET-BYTES"), std::string::npos);
        const int status = statusOf(answer);
        // A search target may answer 200, as its "../secret.lrc" is text to look for and not a
        // path. "/lyric.so/../secret.lrc" has no question mark after the name and so falls under
        // the 400 or 404 rule.
        EXPECT_TRUE(status == 404 || status == 400 || std::string(target).starts_with("/lyric.so?"))
            << status;
    }
}

TEST_F(LyricServiceTest, AnAbsoluteFormTargetIsServedAsItsPath) {
    test::TempFolder folder;
    const std::string lrc = "[ti:Song]\n[ar:Singer]\n[00:01.00]song\n";
    folder.write("song.lrc", lrc);
    start(folder.path());
    const std::string self = "http://127.0.0.1:" + std::to_string(port());
    const std::string file = rawGet(port(), self + "/lrc/1.lrc");
    EXPECT_EQ(statusOf(file), 200);
    // With the blank line in front, this shows that the body is the whole file and nothing
    // besides.
    EXPECT_TRUE(file.ends_with("\r\n\r\n" + lrc)) << file;
    const std::string page = rawGet(port(), self + "/lyric.so?query=song+singer");
    EXPECT_EQ(statusOf(page), 200);
    EXPECT_NE(page.find("/lrc/1.lrc"), std::string::npos);
}

TEST_F(LyricServiceTest, UndecodableOrOversizedQueriesGetTheNothingFoundPage) {
    test::TempFolder folder;
    folder.write("a.lrc", "[ti:Abc]\n[ar:Def]\n[00:01.00]x\n");
    start(folder.path());
    // Forty words, a0 to a39, make 230 characters. That is far below the 10000 that get a 414 in a
    // later test, so this query must still come back as an ordinary page.
    std::string manyWords;
    for (int i = 0; i < 40; ++i)
        manyWords += "a" + std::to_string(i) + "%20";
    // In turn: bytes that UTF-8 never uses, digits that are not hexadecimal, a lead byte without
    // its rest, an overlong slash, a surrogate, a percent sign with nothing after it, too many
    // words, an empty query and none at all.
    const std::string targets[] = {
        "/lyric.so?query=%FF%FE",       "/lyric.so?query=%zz",       "/lyric.so?query=abc%E6",
        "/lyric.so?query=%C0%AF",       "/lyric.so?query=%ED%A0%80", "/lyric.so?query=abc%",
        "/lyric.so?query=" + manyWords, "/lyric.so?query=",          "/lyric.so",
    };
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        const auto res = get(target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(test::showsNothingFound(res->body));
    }
    EXPECT_EQ(search("abc+def").results.size(), 0u) << "a plus is a plus, not a blank";
    EXPECT_EQ(search("ABC%20def").results.size(), 1u);
}

TEST_F(LyricServiceTest, RequestSizeAndHeaderCountAreBounded) {
    test::TempFolder folder;
    start(folder.path());
    std::string headers;
    // Counting from 0 up to and including the limit sends one header more than is allowed,
    // whatever value maxHeaders has.
    for (std::size_t i = 0; i <= http::ServerSettings{}.maxHeaders; ++i)
        headers += "X-Filler-" + std::to_string(i) + ": x\r\n";
    EXPECT_EQ(statusOf(rawGet(port(), "/lyric.so?query=a", headers)), 431);
    EXPECT_EQ(statusOf(rawGet(port(), "/lyric.so?query=" + std::string(10000, 'a'))), 414);
    // A GET body is never read; other methods are refused before theirs is.
    EXPECT_EQ(statusOf(rawRequest(port(), "POST /lyric.so HTTP/1.1\r\nHost: x\r\n"
                                          "Content-Length: 100000\r\nConnection: close\r\n\r\n")),
              405);
    EXPECT_EQ(statusOf(rawRequest(port(), "DELETE /lrc/1.lrc HTTP/1.1\r\nHost: x\r\n"
                                          "Connection: close\r\n\r\n")),
              405);
    EXPECT_EQ(statusOf(rawGet(port(), "/lyric.so?query=a")), 200) << "still serving";
}

// No reader of the index is open and none can be opened (no descriptor left): "could not
// look" is a 503 with Retry-After, in JSON under /api/, never a page that finds nothing.
TEST_F(LyricServiceTest, AStoreThatCannotBeReadAnswers503WithRetryAfter) {
    test::TempFolder folder;
    folder.write("a.lrc", "[ti:Abc]\n[ar:Def]\n[00:01.00]x\n");
    struct Row {
        const char* target;
        bool json;
    };
    const Row rows[] = {{"/lyric.so?query=abc", false},
                        {"/lrc/1.lrc", false},
                        {"/api/search?q=abc", true},
                        {"/api/get/1000000000000001", true}};
    start(folder.path());
    test::RawConnection connection(port()); // accepted before the descriptors run out
    // Sends each request on the connection opened above, since a new socket would need a
    // descriptor. The request has no "Connection: close", so HTTP/1.1 keeps the connection open
    // for the next one.
    const auto ask = [&](const std::string& target) {
        EXPECT_TRUE(connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        return connection.next();
    };
    // One full exchange while descriptors are still free makes sure that the server has taken up
    // the connection and that it is not just waiting in the listen queue.
    ASSERT_EQ(ask("/")->status, 200);
    {
        // Holds the descriptors until the end of this block. The service shares the test's process
        // and so runs out of them as well; the search after the block needs them back for its own
        // new connection.
        const test::DescriptorsUsedUp none;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.target);
            const std::optional<test::RawAnswer> a = ask(row.target);
            ASSERT_TRUE(a);
            EXPECT_EQ(a->status, 503);
            EXPECT_EQ(a->field("Retry-After"), "5");
            if (row.json) {
                EXPECT_EQ(a->field("Content-Type"), "application/json");
                // The last argument turns exceptions off: text that is not JSON gives a discarded
                // value, which fails the is_object() check and has its body printed.
                const auto body = nlohmann::json::parse(a->body, nullptr, false);
                ASSERT_TRUE(body.is_object()) << a->body;
                EXPECT_EQ(body.value("statusCode", 0), 503);
            }
        }
    }
    EXPECT_EQ(search("abc").results.size(), 1u) << "served again once descriptors are free";
}

} // namespace
} // namespace yuesheng::service
