/*
 * Checks the lyric site made for tests: its search pages, its canned queries, its request counts
 * and the transfers that go wrong on purpose. Songs are put in with addSong(), and the number it
 * returns leads through lrcPath() to the address of the song's LRC file. Pages are fetched over
 * loopback, reduced to their link lines and passed to the program's extraction, so a page counts
 * as right when the program would read it right. The last test does the same with the local
 * service over the sample library.
 */
#include "support/lyric_test_service.h"

#include "core/result_extraction.h"
#include "core/text_codec.h"
#include "support/page_reading.h"

#include <gtest/gtest.h>

namespace yuesheng::test {
namespace {

using Fault = LyricTestService::LrcFault;

// GoogleTest builds a new fixture for every test, so each one starts with a service that has no
// songs and no counted requests from the others.
class LyricTestServiceTest : public ::testing::Test {
  protected:
    httplib::Result get(const std::string& target) {
        httplib::Client client("127.0.0.1", port());
        // The slow canned page is fetched through here too, so this limit has to stay above that
        // page's delay.
        client.set_read_timeout(std::chrono::seconds(10));
        return client.Get(target);
    }
    int port() const { return std::stoi(svc.host().substr(svc.host().rfind(':') + 1)); }
    std::string origin() const { return "http://" + svc.host(); }
    ExtractedResults readBack(const std::string& page) {
        return extractResults(pageLinkLines(page, origin()));
    }
    // Extracted titles are in GBK; they are converted here so that they can be compared with the
    // UTF-8 literals of the tests.
    std::vector<std::string> titles(const ExtractedResults& r) {
        std::vector<std::string> t;
        for (const Flrc& f : r.results)
            t.push_back(gbkToUtf8(f.Title));
        return t;
    }

    LyricTestService svc;
};

TEST_F(LyricTestServiceTest, SearchListsMatchesBestFirstAndServesTheirLrc) {
    // The longer title goes in first, so listing songs in the order they were added would put it
    // on top. Only ranking by match can bring "Moon" ahead of it.
    svc.addSong("Moon River Song", "Folk", "[00:01.00]a\n");
    const int exact = svc.addSong("Moon", "Folk", "[00:01.00]exact\n");
    svc.addSong("Sun", "Other", "x");

    const auto res = get("/lyric.so?query=moon%20folk");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const ExtractedResults got = readBack(res->body);
    EXPECT_EQ(titles(got),
              (std::vector<std::string>{"下载:Moon Folk", "下载:Moon River Song Folk"}));
    ASSERT_FALSE(got.results.empty());
    EXPECT_EQ(got.results[0].Url, svc.url(LyricTestService::lrcPath(exact)));

    const auto lrc = get(LyricTestService::lrcPath(exact));
    ASSERT_TRUE(lrc);
    EXPECT_EQ(lrc->body, "[00:01.00]exact\n");
    EXPECT_EQ(svc.requestCount(LyricTestService::lrcPath(exact)), 1);
    // Requests are counted under the path without the query string: the search above went out as
    // /lyric.so?query=moon%20folk.
    EXPECT_EQ(svc.requestCount("/lyric.so"), 1);
}

TEST_F(LyricTestServiceTest, NothingFoundForNoMatchAndForUndecodableQueries) {
    svc.addSong("Moon", "Folk", "x");
    for (const char* target :
         {"/lyric.so?query=nothing", "/lyric.so?query=", "/lyric.so", "/lyric.so?query=%FF%FE",
          "/lyric.so?query=%zz", "/lyric.so?query=%E6"}) {
        SCOPED_TRACE(target);
        const auto res = get(target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(showsNothingFound(res->body));
        // Tells this page from one that lists titles without LRC links, where the results are
        // empty as well but titleSeen is true.
        EXPECT_FALSE(readBack(res->body).titleSeen);
    }
}

TEST_F(LyricTestServiceTest, CannedPages) {
    svc.addSong("小河淌水", "云南民歌", "x");
    struct Row {
        const char* query;
        std::size_t results;
        bool gbk = false;
        // The default of 0 lets the link count check pass for the rows that set no minimum.
        std::size_t minLinks = 0;
    };
    const Row rows[] = {
        {LyricTestService::titlesOnlyQuery, 0},
        {LyricTestService::scriptErrorQuery, 1},
        {LyricTestService::slowQuery, 1},
        {LyricTestService::gbkQuery, 1, true},
        {LyricTestService::manyLinksQuery, 1, false, 10000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.query);
        const auto res = get(std::string("/lyric.so?query=") + r.query);
        ASSERT_TRUE(res);
        // Links are read from UTF-8 text, so a GBK page is converted first. The extracted title is
        // GBK whatever the page was in, hence the second conversion further down.
        const std::string page = r.gbk ? gbkToUtf8(res->body) : res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"),
                  r.gbk ? "text/html; charset=gbk" : "text/html; charset=utf-8");
        const std::vector<std::string> lines = pageLinkLines(page, origin());
        EXPECT_GE(lines.size(), r.minLinks);
        const ExtractedResults got = extractResults(lines);
        EXPECT_TRUE(got.titleSeen);
        ASSERT_EQ(got.results.size(), r.results);
        if (r.results) {
            EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:小河淌水 云南民歌");
        }
    }
}

TEST_F(LyricTestServiceTest, FaultyTransfersEndAsTheirNamesSay) {
    svc.addSong("歌", "人", "x");
    httplib::Client client("127.0.0.1", port());
    // Limits each wait for data, not the whole transfer. The endless page must send its pieces
    // less than a second apart, or the error below would be a read timeout instead of Canceled.
    client.set_read_timeout(std::chrono::seconds(1));

    // The results come, and after them the response goes on: a few more pieces, no end.
    std::string arrived;
    int piecesAfterResults = 0;
    const auto never =
        client.Get(std::string("/lyric.so?query=") + LyricTestService::neverFinishesQuery,
                   [&](const char* data, std::size_t n) {
                       // Looks at what had arrived before this piece, so the piece that completes
                       // the list is not counted itself. The next ones raise the count to 1, 2 and
                       // 3; at 3 the receiver returns false, and httplib reports that as Canceled.
                       if (arrived.find("</ol>") != std::string::npos)
                           ++piecesAfterResults;
                       arrived.append(data, n);
                       return piecesAfterResults < 3;
                   });
    EXPECT_EQ(never.error(), httplib::Error::Canceled);
    EXPECT_EQ(readBack(arrived).results.size(), 1u);
    // Shows that the page was still unfinished when the client gave up, although its result could
    // already be read.
    EXPECT_EQ(arrived.find("</html>"), std::string::npos);

    // A response broken off midway gives no result at all, so there is no status to compare.
    EXPECT_FALSE(get(std::string("/lyric.so?query=") + LyricTestService::cutOffQuery));

    // httplib does not follow redirects unless told to; without this the first redirect would come
    // back as a normal answer and the loop would never be entered.
    client.set_follow_location(true);
    const auto loop =
        client.Get(std::string("/lyric.so?query=") + LyricTestService::redirectLoopQuery);
    EXPECT_EQ(loop.error(), httplib::Error::ExceedRedirectCount);
}

TEST_F(LyricTestServiceTest, LrcFaults) {
    const std::string lrc = "[00:01.00]一二三四五六七八九十\n";
    const int missing = svc.addSong("a", "", lrc, Fault::NotFound);
    const int cut = svc.addSong("b", "", lrc, Fault::CutOff);
    const int binary = svc.addSong("c", "", lrc, Fault::Binary);
    const int huge = svc.addSong("d", "", lrc, Fault::Huge);

    const auto notFound = get(LyricTestService::lrcPath(missing));
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->status, 404);
    // No song has the number 99, and the answer is the same 404 that the NotFound fault gives for
    // a song that exists.
    EXPECT_EQ(get(LyricTestService::lrcPath(99))->status, 404);

    EXPECT_FALSE(get(LyricTestService::lrcPath(cut)));

    const auto bin = get(LyricTestService::lrcPath(binary));
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->body.size(), 4096u);
    EXPECT_NE(bin->body.find('\0'), std::string::npos);

    std::size_t received = 0;
    std::string head;
    httplib::Client client("127.0.0.1", port());
    const auto big =
        client.Get(LyricTestService::lrcPath(huge), [&](const char* data, std::size_t n) {
            // Keeps only the start of the body, so the large transfer is counted and not stored.
            // An append adds at most 64 bytes to fewer than 64, so head never holds more than 127.
            if (head.size() < 64)
                head.append(data, std::min<std::size_t>(n, 64));
            received += n;
            return true;
        });
    ASSERT_TRUE(big);
    // Without this header a client cannot learn the size beforehand; it has to count, as is done
    // here. The lower bound of 100 << 20 is 104857600 bytes.
    EXPECT_FALSE(big->has_header("Content-Length"));
    EXPECT_GE(received, std::size_t{100} << 20);
    EXPECT_TRUE(head.starts_with("[00:00.00]")) << head;
}

TEST(LocalLyricService, ServesTheSampleLibrary) {
    LocalLyricService local(YUESHENG_SAMPLE_LIBRARY);
    httplib::Client client("127.0.0.1",
                           std::stoi(local.host().substr(local.host().rfind(':') + 1)));
    const auto res = client.Get("/lyric.so?query=%E6%9C%88%E4%BA%AE%E8%B5%B0"); // 月亮走
    ASSERT_TRUE(res);
    const ExtractedResults got = extractResults(pageLinkLines(res->body, "http://" + local.host()));
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:月亮走 无名氏");
}

} // namespace
} // namespace yuesheng::test
