// The service's search page and LRC links over the upstream, after the folder's: what it
// lists, what it serves, and how a failing or slow upstream leaves the folder's results.
#include "core/result_extraction.h"
#include "core/text_codec.h"
#include "service/lyric_service.h"
#include "support/eventually.h"
#include "support/lyric_test_service.h"
#include "support/page_reading.h"
#include "support/temp_folder.h"
#include "support/upstream_stand_in.h"
#include "upstream/upstream_answer.h"
#include "upstream_fixture.h"

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

using namespace std::chrono_literals;

using StandIn = test::UpstreamStandIn;
using test::eventually;

// Five link lines are 2 + 2 + 1: a title link and an LRC link for the folder's "Moon", the same
// pair for "Moon Light", and a title link alone for "Moon Plain". Extraction makes a result only
// where an LRC link follows, so it finds two.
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

    // The page gives a full URL while get wants a target, so path cuts the host off first.
    const auto lrc = get(path(got.results[1].Url));
    ASSERT_TRUE(lrc);
    EXPECT_EQ(lrc->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    // The record's album is "Night [Live]"; its brackets become round ones, since a square bracket
    // inside would end the tag early.
    EXPECT_EQ(lrc->body, "[ti:Moon Light]\n[ar:Net Singer]\n[al:Night (Live)]\n[00:01.00]line one\n"
                         "[00:02.00]two\n");
    EXPECT_EQ(standIn.searches(), 1);

    // Never listed (555), or listed without synced lyrics (102): not asked for.
    for (const char* target : {"/lrclib/555.lrc", "/lrclib/102.lrc", "/lrclib/101.lrc.x"}) {
        // The third target names a record that does have synced lyrics, so its 404 comes from the
        // text after ".lrc" alone.
        SCOPED_TRACE(target);
        const auto res = get(target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    // Still zero after three refusals: each 404 was decided from what was listed, without a
    // request to the upstream.
    EXPECT_EQ(standIn.gets(), 0);
}

TEST_F(UpstreamPageTest, IdsALinkCannotNameAreNotListedAndARepeatedIdKeepsItsFirstRecord) {
    start(quick(standIn.url()));
    // The largest id a link can name; the record one above it must vanish from the page.
    const std::int64_t longest = answer_limits::maxId;
    standIn.answerSearchWith([&](const std::string&) {
        return answerOf({syncedTrack(longest, "Edge", "[00:01.00]edge"),
                         syncedTrack(longest + 1, "Nineteen", "[00:01.00]19"),
                         syncedTrack(7, "First", "[00:01.00]first"),
                         syncedTrack(7, "Second", "[00:01.00]second")});
    });
    // Four records go in and two come out: the id above the limit is dropped, and so is the second
    // record with id 7.
    const ExtractedResults got = extractResults(linkLines("x"));
    ASSERT_EQ(got.results.size(), 2u);
    EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:Edge A");
    EXPECT_EQ(gbkToUtf8(got.results[1].Title), "下载:First A");
    const std::string expected[] = {"[ti:Edge]\n[ar:A]\n[al:]\n[00:01.00]edge\n",
                                    "[ti:First]\n[ar:A]\n[al:]\n[00:01.00]first\n"};
    // Following the links shows that the largest id survives the way into a URL and back, and that
    // id 7 serves the first record's lyrics. An empty album still gets its tag.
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
        // A function and not a mode, because the last two rows replace the answer itself.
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
             // The row before left NotAnArray set. This row needs the normal mode for its own
             // answer to be sent, and so does the row after it.
             standIn.setMode(StandIn::Mode::Normal);
             // 3 << 20 is 3,145,728 characters, above the 2,097,152 of 2 MiB. The text is a proper
             // JSON array, so size is the one thing wrong with it.
             standIn.answerSearchWith(
                 [](const std::string&) { return "[\"" + std::string(3 << 20, 'x') + "\"]"; });
         },
         "the answer is larger than 2 MiB"},
        {"deeply nested",
         [&] {
             // 1 << 20 is 1,048,576 brackets, half of the size limit, so the depth is what stops
             // this answer and not its size.
             standIn.answerSearchWith([](const std::string&) { return std::string(1 << 20, '['); });
         },
         "the answer is nested deeper than 16 levels"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.setUp();
        const std::size_t before = log.lines().size();
        const int asked = standIn.searches();
        // The same two queries return in every row, so a failure kept in the cache would show as a
        // search count that does not rise by two.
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
    // The %0A arrives as a line break, and the words after it would pass for a log line of their
    // own if it were written out raw.
    const std::size_t before = log.lines().size();
    ASSERT_TRUE(get("/lyric.so?query=a%0Aupstream%20gave%20no%20answer"));
    ASSERT_EQ(log.lines().size(), before + 1);
    EXPECT_EQ(log.lines().back().find('\n'), std::string::npos) << log.lines().back();
}

TEST_F(UpstreamPageTest, AnUpstreamThatTimesOutIsSkippedForThePauseThenAskedAgain) {
    UpstreamOptions o = quick(standIn.url());
    // The timed-out search itself takes up to the one second that quick allows; the pause has to
    // outlast the "folk" search that follows.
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
    EXPECT_TRUE(eventually([&] { return titles("moon").size() == 2; }));
    EXPECT_EQ(standIn.searches(), 2) << "asked once more, after the pause";
}

TEST_F(UpstreamPageTest, ARefusingUpstreamLeavesTheFoldersResultsAndIsSkipped) {
    // quick leaves the pause at its default, which is where the 60 s in the log line comes from.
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

} // namespace
} // namespace yuesheng::service
