#include "upstream/upstream.h"

#include "api/api_json.h"
#include "core/result_extraction.h"
#include "core/text_codec.h"
#include "service/lyric_service.h"
#include "support/lyric_test_service.h"
#include "support/page_reading.h"
#include "support/temp_folder.h"
#include "support/upstream_stand_in.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

namespace yuesheng::service {
namespace {

using namespace std::chrono_literals;

using StandIn = test::UpstreamStandIn;

UpstreamOptions quick(const std::string& baseUrl) {
    UpstreamOptions o;
    o.baseUrl = baseUrl;
    o.connectTimeout = 1000ms;
    o.totalTimeout = 1000ms;
    return o;
}

// Polls until the condition holds or the bound passes; true when it held.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Search answers of records with synced lyrics, as the public API writes them.
std::string answerOf(const std::vector<ApiTrack>& tracks) {
    return apiTracksJson(tracks);
}

ApiTrack syncedTrack(std::int64_t id, const std::string& title, std::string lyrics) {
    return {{id, title, "A", "", 0, false, true}, std::nullopt, std::move(lyrics)};
}

class Logged {
  public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        };
    }
    std::vector<std::string> lines() {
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
    void start(UpstreamOptions upstream) {
        folder.write("folk-moon.lrc", "[ti:Moon]\n[ar:Folk]\n[00:01.00]moon\n");
        ServiceOptions o;
        o.folder = folder.path();
        o.upstream = std::move(upstream);
        m_local = std::make_unique<test::LocalLyricService>(o, log.sink());
    }
    httplib::Result get(const std::string& target) {
        httplib::Client client("127.0.0.1", m_local->port());
        client.set_read_timeout(10s); // far above the upstream's limits in these tests
        return client.Get(target);
    }
    std::vector<std::string> linkLines(const std::string& query) {
        const auto res = get("/lyric.so?query=" + query);
        EXPECT_TRUE(res);
        return res ? test::pageLinkLines(res->body, "http://" + m_local->host())
                   : std::vector<std::string>{};
    }
    std::vector<std::string> titles(const std::string& query) {
        std::vector<std::string> t;
        for (const Flrc& r : extractResults(linkLines(query)).results)
            t.push_back(gbkToUtf8(r.Title));
        return t;
    }
    std::string path(const std::string& url) const {
        return url.substr(std::string("http://" + m_local->host()).size());
    }

    test::TempFolder folder;
    Logged log;
    StandIn standIn;

  private:
    std::unique_ptr<test::LocalLyricService> m_local;
};

TEST_F(UpstreamPageTest, ResultsAfterTheFoldersAndOnlySyncedOnesWithAnLrcLink) {
    start(quick(standIn.url()));
    const std::vector<std::string> lines = linkLines("moon");
    const ExtractedResults got = extractResults(lines);
    ASSERT_EQ(got.results.size(), 2u);
    EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:Moon Folk");
    EXPECT_EQ(gbkToUtf8(got.results[1].Title), "下载:Moon Light Net Singer");
    // The record without synced lyrics is listed, as a title link with no LRC link after it.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(gbkToUtf8(lines[4]).starts_with("搜索 \"Moon Plain Net Singer\"\t"));
    EXPECT_EQ(standIn.q(), "moon");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(UpstreamPageTest, TheLrcOfAListedRecordComesFromTheCacheAndNoOtherIsServed) {
    start(quick(standIn.url()));
    const ExtractedResults got = extractResults(linkLines("moon"));
    ASSERT_EQ(got.results.size(), 2u);
    EXPECT_EQ(titles("MOON"), titles("moon"));
    EXPECT_EQ(standIn.searches(), 1) << "one question for the same query, however written";

    const auto lrc = get(path(got.results[1].Url));
    ASSERT_TRUE(lrc);
    EXPECT_EQ(lrc->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(lrc->body, "[ti:Moon Light]\n[ar:Net Singer]\n[al:Night (Live)]\n[00:01.00]line one\n"
                         "[00:02.00]two\n");
    EXPECT_EQ(standIn.searches(), 1);

    // Never listed (555), or listed without synced lyrics (102): not asked for.
    for (const char* target : {"/lrclib/555.lrc", "/lrclib/102.lrc", "/lrclib/101.lrc.x"}) {
        SCOPED_TRACE(target);
        const auto res = get(target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    EXPECT_EQ(standIn.gets(), 0);
}

TEST_F(UpstreamPageTest, IdsALinkCannotNameAreNotListedAndARepeatedIdKeepsItsFirstRecord) {
    start(quick(standIn.url()));
    const std::int64_t longest = answer_limits::maxId;
    standIn.answerSearchWith([&](const std::string&) {
        return answerOf({syncedTrack(longest, "Edge", "[00:01.00]edge"),
                         syncedTrack(longest + 1, "Nineteen", "[00:01.00]19"),
                         syncedTrack(7, "First", "[00:01.00]first"),
                         syncedTrack(7, "Second", "[00:01.00]second")});
    });
    const ExtractedResults got = extractResults(linkLines("x"));
    ASSERT_EQ(got.results.size(), 2u);
    EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:Edge A");
    EXPECT_EQ(gbkToUtf8(got.results[1].Title), "下载:First A");
    const std::string expected[] = {"[ti:Edge]\n[ar:A]\n[al:]\n[00:01.00]edge\n",
                                    "[ti:First]\n[ar:A]\n[al:]\n[00:01.00]first\n"};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto lrc = get(path(got.results[i].Url));
        ASSERT_TRUE(lrc);
        EXPECT_EQ(lrc->status, 200) << got.results[i].Url;
        EXPECT_EQ(lrc->body, expected[i]);
    }
    EXPECT_EQ(standIn.gets(), 0);
}

TEST_F(UpstreamPageTest, AFailingUpstreamLeavesTheFoldersResultsAndIsAskedAgain) {
    start(quick(standIn.url()));
    struct Row {
        const char* name;
        std::function<void()> setUp;
        const char* why;
    };
    const Row rows[] = {
        {"HTTP 500", [&] { standIn.setMode(StandIn::Mode::Error500); }, "answered HTTP 500"},
        {"broken JSON", [&] { standIn.setMode(StandIn::Mode::BrokenJson); },
         "the answer is not JSON"},
        {"not an array", [&] { standIn.setMode(StandIn::Mode::NotAnArray); },
         "the answer is not a JSON array"},
        {"over 2 MiB",
         [&] {
             standIn.setMode(StandIn::Mode::Normal);
             standIn.answerSearchWith(
                 [](const std::string&) { return "[\"" + std::string(3 << 20, 'x') + "\"]"; });
         },
         "the answer is larger than 2 MiB"},
        {"deeply nested",
         [&] {
             standIn.answerSearchWith([](const std::string&) { return std::string(1 << 20, '['); });
         },
         "the answer is nested deeper than 16 levels"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.setUp();
        const std::size_t before = log.lines().size();
        const int asked = standIn.searches();
        EXPECT_EQ(titles("moon"), std::vector<std::string>{"下载:Moon Folk"});
        const auto none = get("/lyric.so?query=zzz");
        ASSERT_TRUE(none);
        EXPECT_TRUE(test::showsNothingFound(none->body));
        EXPECT_EQ(standIn.searches(), asked + 2) << "an answer that came is no reason to pause";
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), before + 2); // one line each, no more
        EXPECT_NE(lines.back().find(r.why), std::string::npos) << lines.back();
    }

    // A line break in the query stays inside its one log line.
    standIn.setMode(StandIn::Mode::Error500);
    const std::size_t before = log.lines().size();
    ASSERT_TRUE(get("/lyric.so?query=a%0Aupstream%20gave%20no%20answer"));
    ASSERT_EQ(log.lines().size(), before + 1);
    EXPECT_EQ(log.lines().back().find('\n'), std::string::npos) << log.lines().back();
}

TEST_F(UpstreamPageTest, AnUpstreamThatTimesOutIsSkippedForThePauseThenAskedAgain) {
    UpstreamOptions o = quick(standIn.url());
    o.unreachablePause = 2s; // far above the time of the next search
    start(o);
    standIn.setMode(StandIn::Mode::Slow);
    EXPECT_EQ(titles("moon"), std::vector<std::string>{"下载:Moon Folk"});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Timeout was reached; not asked again for 2 s"),
              std::string::npos)
        << log.lines()[0];

    // Within the pause: the folder's result, and the upstream not asked.
    EXPECT_EQ(titles("folk"), std::vector<std::string>{"下载:Moon Folk"});
    EXPECT_EQ(standIn.searches(), 1);
    EXPECT_EQ(log.lines().size(), 1u);

    standIn.setMode(StandIn::Mode::Normal);
    EXPECT_TRUE(waitFor([&] { return titles("moon").size() == 2; }));
    EXPECT_EQ(standIn.searches(), 2) << "asked once more, after the pause";
}

TEST_F(UpstreamPageTest, ARefusingUpstreamLeavesTheFoldersResultsAndIsSkipped) {
    start(quick("http://127.0.0.1:" + std::to_string(test::refusedPort())));
    EXPECT_EQ(titles("moon"), std::vector<std::string>{"下载:Moon Folk"});
    const auto res = get("/lyric.so?query=nothing");
    ASSERT_TRUE(res);
    EXPECT_TRUE(test::showsNothingFound(res->body));
    ASSERT_EQ(log.lines().size(), 1u) << "the second search did not ask";
    EXPECT_NE(log.lines()[0].find("Couldn't connect to server; not asked again for 60 s"),
              std::string::npos)
        << log.lines()[0];
}

TEST(Upstream, AsksWithTheProgramsNameAndKeepsItsCacheWithinItsBytes) {
    StandIn standIn;
    Logged log;
    Upstream upstream(quick(standIn.url()), log.sink());
    ASSERT_EQ(upstream.search("月亮 走").size(), 2u);
    EXPECT_EQ(standIn.q(), "月亮 走");
    EXPECT_TRUE(standIn.userAgent().starts_with("yuesheng-service/")) << standIn.userAgent();
    EXPECT_EQ(standIn.userAgent(), upstreamUserAgent());

    // Small answers: many more than a few hundred fit.
    for (int i = 0; i < 500; ++i)
        upstream.search("small " + std::to_string(i));
    int asked = standIn.searches();
    upstream.search("small 0");
    EXPECT_EQ(standIn.searches(), asked) << "kept";

    // Answers of twenty records with long names: the oldest make room by their bytes.
    standIn.answerSearchWith([](const std::string& q) {
        const std::string name(answer_limits::maxNameBytes, 'n');
        std::vector<ApiTrack> tracks;
        for (int i = 1; i <= 20; ++i)
            tracks.push_back({{std::stoll(q) * 100 + i, name, name, name, 0, false, false},
                              std::nullopt,
                              std::nullopt});
        return answerOf(tracks);
    });
    const int large = static_cast<int>(Upstream::cachedAnswerBytes / (20 * 3 * 1024)) + 10;
    for (int i = 1; i <= large; ++i)
        ASSERT_EQ(upstream.search(std::to_string(i)).size(), 20u);
    asked = standIn.searches();
    upstream.search(std::to_string(large));
    EXPECT_EQ(standIn.searches(), asked) << "the newest answer is kept";
    upstream.search("1");
    EXPECT_EQ(standIn.searches(), asked + 1) << "the oldest answer made room";
    EXPECT_TRUE(log.lines().empty());
}

TEST(Upstream, OneRequestPerQueryInFlight) {
    StandIn standIn;
    Logged log;
    Upstream upstream(quick(standIn.url()), log.sink());
    standIn.hold();
    std::vector<std::size_t> found(6);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { found[0] = upstream.search("moon").size(); });
    ASSERT_TRUE(waitFor([&] { return standIn.held() == 1; }));
    for (std::size_t i = 1; i < found.size(); ++i)
        threads.emplace_back(
            [&, i] { found[i] = upstream.search(i % 2 ? "MOON" : " moon ").size(); });
    // The others wait for the first one's answer; a second request would show here.
    EXPECT_FALSE(waitFor([&] { return standIn.held() > 1; }, 300ms));
    standIn.release();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(found, std::vector<std::size_t>(6, 2));
    EXPECT_EQ(standIn.searches(), 1);
}

TEST(Upstream, RequestsInFlightAreCapped) {
    StandIn standIn;
    Logged log;
    UpstreamOptions o = quick(standIn.url());
    o.totalTimeout = 20s; // the held requests must not time out
    Upstream upstream(o, log.sink());
    standIn.hold();
    const int cap = static_cast<int>(Upstream::maxConcurrentRequests);
    std::vector<std::size_t> found(cap);
    std::vector<std::thread> threads;
    for (int i = 0; i < cap; ++i)
        threads.emplace_back(
            [&, i] { found[i] = upstream.search("held " + std::to_string(i)).size(); });
    ASSERT_TRUE(waitFor([&] { return standIn.held() == cap; }));

    EXPECT_TRUE(upstream.search("one more").empty());
    EXPECT_EQ(standIn.searches(), cap) << "not asked beyond the cap";
    standIn.release();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(found, std::vector<std::size_t>(cap, 2));
    EXPECT_EQ(upstream.search("one more").size(), 2u) << "asked once a request has landed";
    EXPECT_TRUE(log.lines().empty());
}

TEST(Upstream, AfterThePauseOneRequestTriesTheUpstreamAndTheOthersWait) {
    StandIn standIn;
    Logged log;
    UpstreamOptions o = quick(standIn.url());
    o.unreachablePause = 0ms; // the next request is the one that tries again
    o.totalTimeout = 3s;      // the one request is held while the others are turned away
    Upstream upstream(o, log.sink());
    standIn.setMode(StandIn::Mode::Slow);
    EXPECT_TRUE(upstream.search("first").empty());
    ASSERT_EQ(log.lines().size(), 1u);

    standIn.setMode(StandIn::Mode::Normal);
    standIn.hold();
    std::size_t tried = 0;
    std::thread trying([&] { tried = upstream.search("trying").size(); });
    ASSERT_TRUE(waitFor([&] { return standIn.held() == 1; }));
    EXPECT_TRUE(upstream.search("another").empty());
    EXPECT_EQ(standIn.searches(), 2) << "not asked while the one request tries";
    standIn.release();
    trying.join();
    EXPECT_EQ(tried, 2u);
    EXPECT_EQ(upstream.search("another").size(), 2u) << "it answered: asked as ever";
    EXPECT_EQ(standIn.searches(), 3);
}

TEST(Upstream, LyricsOnlyOfListedRecordsFromTheCacheOrByOneFetch) {
    StandIn standIn;
    Logged log;
    Upstream upstream(quick(standIn.url()), log.sink());
    EXPECT_FALSE(upstream.lrc(101)) << "not listed yet";
    ASSERT_EQ(upstream.search("moon").size(), 2u);
    EXPECT_TRUE(upstream.lrc(101));
    EXPECT_FALSE(upstream.lrc(102)) << "listed without synced lyrics";
    EXPECT_EQ(standIn.gets(), 0);

    // Answers of large lyrics push 101's out of the cache; it stays listed.
    const std::string lyrics = "[00:01.00]" + std::string(450 << 10, 'x');
    standIn.answerSearchWith([&](const std::string& q) {
        std::vector<ApiTrack> tracks;
        for (int i = 1; i <= 4; ++i)
            tracks.push_back(syncedTrack(10'000 + std::stoll(q) * 10 + i, "Big", lyrics));
        return answerOf(tracks);
    });
    const int queries = static_cast<int>(Upstream::cachedLyricsBytes / (4 * lyrics.size())) + 2;
    for (int i = 1; i <= queries; ++i)
        ASSERT_EQ(upstream.search(std::to_string(i)).size(), 4u);
    for (int i = 0; i < 2; ++i) {
        const std::string lrc = upstream.lrc(101).value_or("none");
        EXPECT_EQ(lrc.substr(0, 80), "[ti:Fetched]\n[ar:A]\n[al:B]\n[00:03.00]fetched\n");
    }
    EXPECT_EQ(standIn.gets(), 1) << "fetched once, then kept";

    // Enough other records listed since: 101 is forgotten, and not fetched.
    standIn.answerSearchWith([&](const std::string& q) {
        std::vector<ApiTrack> tracks;
        for (int i = 1; i <= 20; ++i)
            tracks.push_back(
                syncedTrack(1'000'000 + std::stoll(q) * 100 + i, "Small", "[00:01.00]s"));
        return answerOf(tracks);
    });
    for (std::size_t i = 1000; i <= 1000 + Upstream::listedRecords / 20; ++i)
        ASSERT_EQ(upstream.search(std::to_string(i)).size(), 20u);
    EXPECT_FALSE(upstream.lrc(101));
    EXPECT_EQ(standIn.gets(), 1);

    // Listed once more, from the cached answer: served again.
    const int asked = standIn.searches();
    ASSERT_EQ(upstream.search("moon").size(), 2u);
    EXPECT_EQ(standIn.searches(), asked);
    EXPECT_TRUE(upstream.lrc(101));
    EXPECT_TRUE(log.lines().empty());
}

TEST(Upstream, AsASongStore) {
    StandIn standIn;
    Logged log;
    Upstream upstream(quick(standIn.url()), log.sink());
    SongStore& store = upstream;
    struct Row {
        const char* name;
        const char* query;
        std::size_t limit;
        std::vector<std::pair<std::int64_t, MatchRank>> found;
    };
    // The stand-in answers 101 "Moon Light" and 102 "Moon Plain", both by "Net Singer",
    // whatever the query: only those holding every word are the store's matches.
    const Row rows[] = {
        {"every word in one", "moon LIGHT", 10, {{101, MatchRank::ExactTitle}}},
        {"title and singer", "Moon Plain Net Singer", 10, {{102, MatchRank::ExactTitleAndSinger}}},
        {"in title or singer, by title",
         "singer moon",
         10,
         {{101, MatchRank::Partial}, {102, MatchRank::Partial}}},
        {"the limit", "moon", 1, {{101, MatchRank::Partial}}},
        {"a word in neither", "moon sun", 10, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::pair<std::int64_t, MatchRank>> found;
        for (const FoundSong& f : store.search(Query(r.query), r.limit))
            found.emplace_back(f.record.id, f.rank);
        EXPECT_EQ(found, r.found);
    }

    const std::optional<SongRecord> listed = store.record(101);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->title, "Moon Light");
    EXPECT_EQ(listed->singer, "Net Singer");
    EXPECT_EQ(listed->album, "Night [Live]");
    EXPECT_EQ(listed->duration, 200);
    EXPECT_TRUE(listed->synced);
    EXPECT_FALSE(store.record(555));

    const std::optional<SongLyrics> lyrics = store.lyrics(101);
    ASSERT_TRUE(lyrics);
    EXPECT_EQ(lyrics->lrc, upstream.lrc(101));
    EXPECT_EQ(lyrics->charset, Charset::Utf8);
    EXPECT_EQ(lyrics->plain, "line one");
    EXPECT_FALSE(store.lyrics(102));
    EXPECT_FALSE(store.lyrics(555));
}

} // namespace
} // namespace yuesheng::service
