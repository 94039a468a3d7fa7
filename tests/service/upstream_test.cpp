#include "lib/upstream.h"

#include "core/result_extraction.h"
#include "core/text_codec.h"
#include "lib/lyric_service.h"
#include "page_reading.h"
#include "support/lyric_test_service.h"
#include "support/upstream_stand_in.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace yuesheng::service {
namespace {

using namespace std::chrono_literals;

using StandIn = test::UpstreamStandIn;

// One second for connecting and for the whole request keeps the slow cases short; the other
// options stay at their defaults.
UpstreamOptions quick(const std::string& baseUrl) {
    UpstreamOptions o;
    o.baseUrl = baseUrl;
    o.connectTimeout = 1000ms;
    o.totalTimeout = 1000ms;
    return o;
}

// Collects log lines from whichever thread writes them. The sink holds a pointer to this object,
// so the object must outlive the service or client that was given the sink.
class Logged {
  public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        };
    }
    std::vector<std::string> lines() {
        // A copy is returned under the lock, so a test can go through it while the service is
        // still logging.
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The folder holds one song, "Moon" by "Folk"; the service asks the stand-in after it.
class UpstreamPageTest : public ::testing::Test {
  protected:
    // Puts the song in place before the service starts. Call it once at the top of a test: without
    // it m_local is null and the other helpers would dereference that.
    void start(const std::string& upstreamUrl) {
        folder.write("folk-moon.lrc", "[ti:Moon]\n[ar:Folk]\n[00:01.00]moon\n");
        ServiceOptions o;
        o.folder = folder.path();
        o.upstream = quick(upstreamUrl);
        m_local = std::make_unique<test::LocalLyricService>(o, log.sink());
    }
    httplib::Result get(const std::string& target) {
        httplib::Client client("127.0.0.1", m_local->port());
        client.set_read_timeout(10s); // far above the upstream's limits in these tests
        return client.Get(target);
    }
    // The query goes into the URL as it stands, so the caller has to percent-encode whatever needs
    // it.
    std::vector<std::string> linkLines(const std::string& query) {
        const auto res = get("/lyric.so?query=" + query);
        EXPECT_TRUE(res);
        // A failed request has already been reported by the line above; the empty list lets the
        // test go on without touching a missing body.
        return res ? test::pageLinkLines(res->body, "http://" + m_local->host())
                   : std::vector<std::string>{};
    }
    std::vector<std::string> titles(const std::string& query) {
        std::vector<std::string> t;
        // Extracted titles are in GBK and the literals in these tests in UTF-8, so they are
        // converted before any comparison.
        for (const Flrc& r : extractResults(linkLines(query)).results)
            t.push_back(gbkToUtf8(r.Title));
        return t;
    }
    std::string path(const std::string& url) const {
        // Takes off the scheme and host by length alone, so the URL must be one of this service's
        // own.
        return url.substr(std::string("http://" + m_local->host()).size());
    }

    test::TempFolder folder;
    Logged log;
    StandIn standIn;

  private:
    std::unique_ptr<test::LocalLyricService> m_local;
};

TEST_F(UpstreamPageTest, ResultsAfterTheFoldersAndOnlySyncedOnesWithAnLrcLink) {
    start(standIn.url());
    const std::vector<std::string> lines = linkLines("moon");
    const ExtractedResults got = extractResults(lines);
    // Two of the three listed songs have an LRC link: the folder's own comes first, then the
    // upstream's.
    ASSERT_EQ(got.results.size(), 2u);
    EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:Moon Folk");
    EXPECT_EQ(gbkToUtf8(got.results[1].Title), "下载:Moon Light Net Singer");
    // The record without synced lyrics is listed, as a title link with no LRC link after it.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(gbkToUtf8(lines[4]).starts_with("搜索 \"Moon Plain Net Singer\"\t"));
    EXPECT_EQ(standIn.q(), "moon");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(UpstreamPageTest, TheLrcCarriesTagsAndComesFromTheCache) {
    start(standIn.url());
    const ExtractedResults got = extractResults(linkLines("moon"));
    ASSERT_EQ(got.results.size(), 2u);
    // Differing only in case, both spellings are answered from what the first page already
    // brought.
    EXPECT_EQ(titles("MOON"), titles("moon"));
    EXPECT_EQ(standIn.searches(), 1) << "one question for the same query, however written";

    const auto lrc = get(path(got.results[1].Url));
    ASSERT_TRUE(lrc);
    EXPECT_EQ(lrc->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    // Square brackets in the album come out as round ones, because a tag ends at its closing
    // bracket.
    EXPECT_EQ(lrc->body, "[ti:Moon Light]\n[ar:Net Singer]\n[al:Night (Live)]\n[00:01.00]line one\n"
                         "[00:02.00]two\n");
    EXPECT_EQ(standIn.searches(), 1);
    EXPECT_EQ(standIn.gets(), 0) << "the download of a listed result does not ask again";

    // Not listed here before: asked for once, then kept.
    for (int i = 0; i < 2; ++i) {
        // An id that no search has listed is fetched by itself here; the second round must be
        // served from what the first one kept.
        const auto fetched = get("/lrclib/555.lrc");
        ASSERT_TRUE(fetched);
        EXPECT_EQ(fetched->body, "[ti:Fetched]\n[ar:A]\n[al:B]\n[00:03.00]fetched\n");
    }
    EXPECT_EQ(standIn.gets(), 1);
    // The id is a listed one, but the path does not end at ".lrc".
    EXPECT_EQ(get("/lrclib/102.lrc.x")->status, 404);
}

TEST_F(UpstreamPageTest, AFailingUpstreamLeavesTheFoldersResults) {
    start(standIn.url());
    struct Row {
        const char* name;
        StandIn::Mode mode;
        const char* why;
    };
    // Each row pairs a way to fail with the words its log line must contain.
    const Row rows[] = {
        {"slow", StandIn::Mode::Slow, "Timeout was reached"},
        {"HTTP 500", StandIn::Mode::Error500, "answered HTTP 500"},
        {"broken JSON", StandIn::Mode::BrokenJson, "the answer is not JSON"},
        {"not an array", StandIn::Mode::NotAnArray, "the answer is not a JSON array"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        standIn.setMode(r.mode);
        const std::size_t before = log.lines().size();
        EXPECT_EQ(titles("moon"), std::vector<std::string>{"下载:Moon Folk"});
        const auto none = get("/lyric.so?query=zzz");
        ASSERT_TRUE(none);
        EXPECT_TRUE(test::showsNothingFound(none->body));
        const std::vector<std::string> lines = log.lines();
        // Both queries ask and both log, even in the slow row: one failure neither stops the next
        // request nor is cached as an answer.
        ASSERT_EQ(lines.size(), before + 2); // one line each, no more
        EXPECT_NE(lines.back().find(r.why), std::string::npos) << lines.back();
    }
}

TEST_F(UpstreamPageTest, ARefusingUpstreamLeavesTheFoldersResults) {
    start("http://127.0.0.1:" + std::to_string(test::refusedPort()));
    EXPECT_EQ(titles("moon"), std::vector<std::string>{"下载:Moon Folk"});
    const auto res = get("/lyric.so?query=nothing");
    ASSERT_TRUE(res);
    EXPECT_TRUE(test::showsNothingFound(res->body));
    // Two searches, two lines: a refused connection is tried again for the next query.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("Couldn't connect to server"), std::string::npos);
}

TEST(Upstream, AsksWithTheProgramsNameAndKeepsABoundedCache) {
    StandIn standIn;
    Logged log;
    Upstream upstream(quick(standIn.url()), log.sink());
    ASSERT_EQ(upstream.search("月亮 走").size(), 2u);
    EXPECT_EQ(standIn.q(), "月亮 走");
    EXPECT_TRUE(standIn.userAgent().starts_with("yuesheng-service/")) << standIn.userAgent();
    EXPECT_EQ(standIn.userAgent(), upstreamUserAgent());

    // These queries alone fill the cache, so with the first one there is one answer too many and
    // the oldest has to go.
    for (std::size_t i = 0; i < Upstream::cachedQueries; ++i)
        upstream.search("q" + std::to_string(i));
    // Counted after the loop, so that a rise of one can come only from the repeated first query.
    const int asked = standIn.searches();
    upstream.search("月亮 走");
    EXPECT_EQ(standIn.searches(), asked + 1) << "the oldest answer made room";
    EXPECT_TRUE(log.lines().empty());
}

TEST(UpstreamAnswers, RecordsAreReadWithCare) {
    std::string why;
    // Five records go in and two come out. A negative id, a fractional id and an empty title each
    // drop their record, while a null artist or a numeric album only reads as empty text.
    const auto records = parseSearchAnswer(R"([
        {"id": 1, "trackName": "A", "artistName": null, "albumName": 5, "syncedLyrics": "[00:01.00]a"},
        {"id": -4, "trackName": "negative id"},
        {"id": 2.5, "trackName": "fractional id"},
        {"id": 3, "trackName": ""},
        {"id": 5, "trackName": "B", "syncedLyrics": ""}
    ])",
                                           why);
    ASSERT_TRUE(records) << why;
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].id, 1);
    EXPECT_EQ((*records)[0].artist, "");
    EXPECT_EQ((*records)[0].album, "");
    EXPECT_TRUE((*records)[0].synced);
    // Empty lyrics do not drop a record; it stays in the list as one without synced lyrics.
    EXPECT_EQ((*records)[1].title, "B");
    EXPECT_FALSE((*records)[1].synced);

    // One byte over the limit, the smallest size that has to be turned down.
    const std::string huge = R"([{"id": 9, "trackName": "H", "syncedLyrics": ")" +
                             std::string(Upstream::maxLrcBytes + 1, 'x') + "\"}]";
    const auto big = parseSearchAnswer(huge, why);
    ASSERT_TRUE(big);
    ASSERT_EQ(big->size(), 1u);
    EXPECT_FALSE((*big)[0].synced) << "lyrics too large to keep count as none";

    // Empty text is not JSON; null is valid JSON but not an array. Both give no list at all, which
    // differs from a list without records.
    EXPECT_FALSE(parseSearchAnswer("", why));
    EXPECT_FALSE(parseSearchAnswer("null", why));
    // The line break in the title becomes a space and [x] becomes (x), giving "T (x)", so the
    // title cannot break out of its tag or start a line of its own.
    EXPECT_EQ(taggedLrc({7, "T\n[x]", "A", "", false, "[00:01.00]y"}),
              "[ti:T (x)]\n[ar:A]\n[al:]\n[00:01.00]y\n");
}

} // namespace
} // namespace yuesheng::service
