// The upstream client itself: what it asks, what it keeps, and its bounds on requests.
#include "upstream/upstream.h"

#include "support/eventually.h"
#include "support/upstream_stand_in.h"
#include "upstream_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace yuesheng::service {
namespace {

using namespace std::chrono_literals;

using StandIn = test::UpstreamStandIn;
using test::eventually;

// The cache is bounded by bytes and not by a number of answers, so it is filled twice: with small
// answers that must all stay, then with large ones that must push the oldest out.
TEST(Upstream, AsksWithTheProgramsNameAndKeepsItsCacheWithinItsBytes) {
    StandIn standIn;
    test::LogLines log;
    Upstream upstream(quick(standIn.url()), log.sink());
    ASSERT_EQ(upstream.search("月亮 走").size(), 2u);
    EXPECT_EQ(standIn.q(), "月亮 走");
    EXPECT_TRUE(standIn.userAgent().starts_with("yuesheng-service/")) << standIn.userAgent();
    EXPECT_EQ(standIn.userAgent(), upstreamUserAgent());

    // Small answers: many more than a few hundred fit.
    for (int i = 0; i < 500; ++i)
        upstream.search("small " + std::to_string(i));
    // "small 0" is the oldest of the 500, so if it is still there, none of the later ones pushed
    // it out.
    int asked = standIn.searches();
    upstream.search("small 0");
    EXPECT_EQ(standIn.searches(), asked) << "kept";

    // Answers of twenty records with long names: the oldest make room by their bytes.
    standIn.answerSearchWith([](const std::string& q) {
        // Names of the greatest length allowed make each record as heavy as it can be without
        // lyrics.
        const std::string name(answer_limits::maxNameBytes, 'n');
        // The query is read as a number from here on, and the ids follow from it: query 3 gives
        // 301 to 320, so no two answers share an id.
        std::vector<ApiTrack> tracks;
        for (int i = 1; i <= 20; ++i)
            tracks.push_back({{std::stoll(q) * 100 + i, name, name, name, 0, false, false},
                              std::nullopt,
                              std::nullopt});
        return answerOf(tracks);
    });
    // With 1 KiB counted for a name, an answer weighs at least 20 * 3 * 1024 = 61,440 bytes. The
    // division gives how many could fit, and ten more are sure to overflow the cache.
    const int large = static_cast<int>(Upstream::cachedAnswerBytes / (20 * 3 * 1024)) + 10;
    for (int i = 1; i <= large; ++i)
        ASSERT_EQ(upstream.search(std::to_string(i)).size(), 20u);
    asked = standIn.searches();
    // The newest is looked up before the oldest, because asking for "1" again stores an answer and
    // may push out another.
    upstream.search(std::to_string(large));
    EXPECT_EQ(standIn.searches(), asked) << "the newest answer is kept";
    upstream.search("1");
    EXPECT_EQ(standIn.searches(), asked + 1) << "the oldest answer made room";
    EXPECT_TRUE(log.lines().empty());
}

TEST(Upstream, OneRequestPerQueryInFlight) {
    StandIn standIn;
    test::LogLines log;
    // A request may take one second in all, so the first one can be held through the 300 ms wait
    // below without timing out.
    Upstream upstream(quick(standIn.url()), log.sink());
    standIn.hold();
    // Each thread writes its own element and the test reads them after the joins, so no lock is
    // needed.
    std::vector<std::size_t> found(6);
    std::vector<std::thread> threads;
    // The first search starts alone and is seen to be held before the others start; otherwise it
    // would be open which thread's request is in flight.
    threads.emplace_back([&] { found[0] = upstream.search("moon").size(); });
    ASSERT_TRUE(eventually([&] { return standIn.held() == 1; }));
    for (std::size_t i = 1; i < found.size(); ++i)
        threads.emplace_back(
            [&, i] { found[i] = upstream.search(i % 2 ? "MOON" : " moon ").size(); });
    // The others wait for the first one's answer; a second request would show here.
    EXPECT_FALSE(eventually([&] { return standIn.held() > 1; }, 300ms));
    // The release must come before the joins, since all six threads are waiting on the one held
    // answer.
    standIn.release();
    for (std::thread& t : threads)
        t.join();
    // Six elements of value 2: those who waited get the full answer, not an empty one.
    EXPECT_EQ(found, std::vector<std::size_t>(6, 2));
    EXPECT_EQ(standIn.searches(), 1);
}

TEST(Upstream, RequestsInFlightAreCapped) {
    StandIn standIn;
    test::LogLines log;
    UpstreamOptions o = quick(standIn.url());
    o.totalTimeout = 20s; // the held requests must not time out
    Upstream upstream(o, log.sink());
    standIn.hold();
    const int cap = static_cast<int>(Upstream::maxConcurrentRequests);
    // Every thread asks something different; equal queries would share one request and never fill
    // the cap.
    std::vector<std::size_t> found(cap);
    std::vector<std::thread> threads;
    for (int i = 0; i < cap; ++i)
        threads.emplace_back(
            [&, i] { found[i] = upstream.search("held " + std::to_string(i)).size(); });
    ASSERT_TRUE(eventually([&] { return standIn.held() == cap; }));

    // This runs on the test's own thread while all places are held, so it has to come back empty
    // at once instead of queueing for a place.
    EXPECT_TRUE(upstream.search("one more").empty());
    EXPECT_EQ(standIn.searches(), cap) << "not asked beyond the cap";
    standIn.release();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(found, std::vector<std::size_t>(cap, 2));
    // The same query as the one turned away: its empty result was not kept as an answer.
    EXPECT_EQ(upstream.search("one more").size(), 2u) << "asked once a request has landed";
    EXPECT_TRUE(log.lines().empty());
}

TEST(Upstream, AfterThePauseOneRequestTriesTheUpstreamAndTheOthersWait) {
    StandIn standIn;
    test::LogLines log;
    UpstreamOptions o = quick(standIn.url());
    // The pause is over as soon as it begins, but the upstream still counts as unreachable until a
    // request succeeds.
    o.unreachablePause = 0ms; // the next request is the one that tries again
    o.totalTimeout = 3s;      // the one request is held while the others are turned away
    Upstream upstream(o, log.sink());
    standIn.setMode(StandIn::Mode::Slow);
    // Slow mode makes this search run into the time limit, which marks the upstream as unreachable
    // and writes the one log line.
    EXPECT_TRUE(upstream.search("first").empty());
    ASSERT_EQ(log.lines().size(), 1u);

    standIn.setMode(StandIn::Mode::Normal);
    standIn.hold();
    std::size_t tried = 0;
    std::thread trying([&] { tried = upstream.search("trying").size(); });
    ASSERT_TRUE(eventually([&] { return standIn.held() == 1; }));
    // Only one request is in flight, far from the cap, so it is the pending trial that turns this
    // one away.
    EXPECT_TRUE(upstream.search("another").empty());
    // Two are "first" and "trying".
    EXPECT_EQ(standIn.searches(), 2) << "not asked while the one request tries";
    standIn.release();
    trying.join();
    EXPECT_EQ(tried, 2u);
    EXPECT_EQ(upstream.search("another").size(), 2u) << "it answered: asked as ever";
    EXPECT_EQ(standIn.searches(), 3);
}

TEST(Upstream, LyricsOnlyOfListedRecordsFromTheCacheOrByOneFetch) {
    StandIn standIn;
    test::LogLines log;
    Upstream upstream(quick(standIn.url()), log.sink());
    EXPECT_FALSE(upstream.lrc(101)) << "not listed yet";
    ASSERT_EQ(upstream.search("moon").size(), 2u);
    EXPECT_TRUE(upstream.lrc(101));
    EXPECT_FALSE(upstream.lrc(102)) << "listed without synced lyrics";
    // The lyrics came along with the search answer, so reading them costs no request.
    EXPECT_EQ(standIn.gets(), 0);

    // Answers of large lyrics push 101's out of the cache; it stays listed.
    const std::string lyrics = "[00:01.00]" + std::string(450 << 10, 'x');
    // Four lyrics of 460,810 bytes make about 1.84 million, just under the 2 MiB an answer may
    // have. Query 1 gives the ids 10,011 to 10,014, well apart from 101.
    standIn.answerSearchWith([&](const std::string& q) {
        std::vector<ApiTrack> tracks;
        for (int i = 1; i <= 4; ++i)
            tracks.push_back(syncedTrack(10'000 + std::stoll(q) * 10 + i, "Big", lyrics));
        return answerOf(tracks);
    });
    // The division gives the answers whose lyrics could fit together; two more overflow the cache.
    const int queries = static_cast<int>(Upstream::cachedLyricsBytes / (4 * lyrics.size())) + 2;
    for (int i = 1; i <= queries; ++i)
        ASSERT_EQ(upstream.search(std::to_string(i)).size(), 4u);
    // The first round fetches and the second must find the fetched lyrics kept.
    for (int i = 0; i < 2; ++i) {
        // The text expected is shorter than 80 bytes; the cut keeps a failure message short should
        // one of the large lyrics come back.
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
    // Starting at 1000 avoids the queries already cached above, which would bring no new ids. The
    // loop runs listedRecords / 20 + 1 times with 20 new records each, so it lists more than are
    // remembered.
    for (std::size_t i = 1000; i <= 1000 + Upstream::listedRecords / 20; ++i)
        ASSERT_EQ(upstream.search(std::to_string(i)).size(), 20u);
    EXPECT_FALSE(upstream.lrc(101));
    EXPECT_EQ(standIn.gets(), 1);

    // Listed once more, from the cached answer: served again.
    const int asked = standIn.searches();
    // A search answered from the cache lists its records again too, which is what makes 101
    // available without a new search.
    ASSERT_EQ(upstream.search("moon").size(), 2u);
    EXPECT_EQ(standIn.searches(), asked);
    EXPECT_TRUE(upstream.lrc(101));
    EXPECT_TRUE(log.lines().empty());
}

TEST(Upstream, AsASongStore) {
    StandIn standIn;
    test::LogLines log;
    Upstream upstream(quick(standIn.url()), log.sink());
    // Called through the interface, search takes a parsed query and a limit, and returns ranked
    // matches instead of whatever the upstream answered.
    SongStore& store = upstream;
    struct Row {
        const char* name;
        const char* query;
        std::size_t limit;
        // Compared in order, so a row checks the ranking and the sequence together. "moon LIGHT"
        // is the whole title of 101 but for case, hence ExactTitle; "moon" is only part of it,
        // hence Partial.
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

    // The searches above listed 101, which record relies on; 555 was in no answer.
    const std::optional<SongRecord> listed = store.record(101);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->title, "Moon Light");
    EXPECT_EQ(listed->singer, "Net Singer");
    // The record keeps the square brackets as they came; only the LRC tags change them.
    EXPECT_EQ(listed->album, "Night [Live]");
    EXPECT_EQ(listed->duration, 200);
    EXPECT_TRUE(listed->synced);
    EXPECT_FALSE(store.record(555));

    const std::optional<SongLyrics> lyrics = store.lyrics(101);
    ASSERT_TRUE(lyrics);
    EXPECT_EQ(lyrics->lrc, upstream.lrc(101));
    EXPECT_EQ(lyrics->charset, Charset::Utf8);
    EXPECT_EQ(lyrics->plain, "line one");
    // Being listed is not enough: 102 has no synced lyrics, so the store has none to give.
    EXPECT_FALSE(store.lyrics(102));
    EXPECT_FALSE(store.lyrics(555));
}

} // namespace
} // namespace yuesheng::service
