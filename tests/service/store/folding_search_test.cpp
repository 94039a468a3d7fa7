// Chinese as it is typed: simplified and traditional characters, full-width letters, over
// a real folder and a stand-in dump, on the search page and on /api/search alike.

#include "core/result_extraction.h"
#include "core/text_codec.h"
#include "upstream/upstream_answer.h"

#include "support/dump_service.h"
#include "support/page_reading.h"
#include "support/percent_encoded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace yuesheng::service {
namespace {

// The dump's own tracks: the stand-in's random ones besides.
constexpr std::string_view dumpRows = R"sql(
INSERT INTO tracks (id, name, artist_name, album_name, duration, last_lyrics_id) VALUES
 (20001, '稻香', '周杰倫', '', 223, 30001),
 (20002, '后来的我们', '刘若英', '', 200, 30002),
 (20003, 'Ｈｅｌｌｏ　Ｍｏｏｎ', 'Wide', '', 100, 30003);
INSERT INTO lyrics (id, plain_lyrics, synced_lyrics, track_id, has_synced_lyrics, instrumental)
VALUES
 (30001, 'a', '[00:01.00]a', 20001, 1, 0),
 (30002, 'b', '[00:01.00]b', 20002, 1, 0),
 (30003, 'c', '[00:01.00]c', 20003, 1, 0);
)sql";

// Every title the test gave, folder's and dump's, "title singer" as the page lists them.
const std::set<std::string> given = {"晴天 周杰伦",
                                     "後來 劉若英",
                                     "一个后来 某人",
                                     "ＡＢＣ　Ｓｏｎｇ Band",
                                     "稻香 周杰倫",
                                     "后来的我们 刘若英",
                                     "Ｈｅｌｌｏ　Ｍｏｏｎ Wide"};

class FoldingSearchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_service = new test::DumpService(
            500, dumpRows,
            {{"周杰伦-晴天.lrc", "[ti:晴天]\n[ar:周杰伦]\n[00:01.00]a\n"},
             {"劉若英-後來.lrc", "[ti:後來]\n[ar:劉若英]\n[00:01.00]b\n"},
             {"某人-一个后来.lrc", "[ti:一个后来]\n[ar:某人]\n[00:01.00]c\n"},
             {"wide.lrc", "[ti:ＡＢＣ　Ｓｏｎｇ]\n[ar:Band]\n[00:01.00]d\n"}});
    }
    static void TearDownTestSuite() { delete s_service; }

    static httplib::Result get(const std::string& target) { return s_service->get(target); }
    // The given songs the page lists, in its order.
    static std::vector<std::string> pageFinds(const std::string& query) {
        const auto res = get("/lyric.so?" + test::formEncoded({{"query", query}}));
        EXPECT_TRUE(res);
        std::vector<std::string> found;
        if (!res)
            return found;
        const auto lines = test::pageLinkLines(res->body, "http://" + s_service->local().host());
        for (const Flrc& r : extractResults(lines).results)
            if (const std::string t = gbkToUtf8(r.Title).substr(std::string("下载:").size());
                given.contains(t))
                found.push_back(t);
        return found;
    }
    // The same from /api/search?q=.
    static std::vector<std::string> apiFinds(const std::string& query) {
        const auto res = get("/api/search?" + test::formEncoded({{"q", query}}));
        EXPECT_TRUE(res);
        std::string why;
        const auto records = parseSearchAnswer(res ? res->body : "", why);
        EXPECT_TRUE(records) << why;
        std::vector<std::string> found;
        for (const UpstreamRecord& r : records.value_or(std::vector<UpstreamRecord>{}))
            if (given.contains(r.title + " " + r.artist))
                found.push_back(r.title + " " + r.artist);
        return found;
    }

    static inline test::DumpService* s_service = nullptr;
};

TEST_F(FoldingSearchTest, EachScriptAndWidthFindsTheOthersAndShowsTitlesAsStored) {
    struct Row {
        const char* name;
        const char* query;
        std::vector<std::string> finds; // the folder's first, best first, then the dump's
    };
    const Row rows[] = {
        {"a simplified singer, tagged so", "周杰伦", {"晴天 周杰伦", "稻香 周杰倫"}},
        {"a simplified singer, typed traditional", "周杰倫", {"晴天 周杰伦", "稻香 周杰倫"}},
        // Exact on the folded text: 後來 is the title of "后来", before a title that
        // only holds it, though that one sorts first.
        {"a traditional title, typed simplified",
         "后来",
         {"後來 劉若英", "一个后来 某人", "后来的我们 刘若英"}},
        {"a traditional title, as tagged",
         "後來",
         {"後來 劉若英", "一个后来 某人", "后来的我们 刘若英"}},
        {"a traditional singer, typed simplified", "刘若英", {"後來 劉若英", "后来的我们 刘若英"}},
        {"a phrase, typed traditional", "後來的我們", {"后来的我们 刘若英"}},
        {"title and singer, each script", "晴天 周杰倫", {"晴天 周杰伦"}},
        {"full-width title, typed plain", "ABC Song", {"ＡＢＣ　Ｓｏｎｇ Band"}},
        {"full-width title, typed in lower case", "abc song", {"ＡＢＣ　Ｓｏｎｇ Band"}},
        {"full-width title, typed full-width", "ＡＢＣ　ｓｏｎｇ", {"ＡＢＣ　Ｓｏｎｇ Band"}},
        {"a full-width word, typed plain", "moon wide", {"Ｈｅｌｌｏ　Ｍｏｏｎ Wide"}},
        {"full-width digits and letters typed for plain ones",
         "Ｗｉｄｅ",
         {"Ｈｅｌｌｏ　Ｍｏｏｎ Wide"}},
        {"a character in neither", "晴雨", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(pageFinds(r.query), r.finds) << "the page";
        EXPECT_EQ(apiFinds(r.query), r.finds) << "/api/search";
    }
}

TEST_F(FoldingSearchTest, AnExactTitleIsExactInEitherScriptOnTheApi) {
    // /api/get matches by fields, on folded text: the other script and width find it too.
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;
        const char* title; // as stored
    };
    const Row rows[] = {
        {"traditional title, simplified fields",
         {{"track_name", "后来"}, {"artist_name", "刘若英"}},
         "後來"},
        {"simplified title, traditional fields",
         {{"track_name", "后來的我們"}, {"artist_name", "劉若英"}},
         "后来的我们"},
        {"full-width title, plain fields",
         {{"track_name", "abc song"}, {"artist_name", "band"}},
         "ＡＢＣ　Ｓｏｎｇ"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string target = "/api/get?" + test::formEncoded(r.fields);
        const auto res = get(target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        std::string why;
        const auto record = parseRecord(res->body, why);
        ASSERT_TRUE(record) << why;
        EXPECT_EQ(record->title, r.title);
    }
}

} // namespace
} // namespace yuesheng::service
