/*
 * Checks the JSON that the service writes for tracks, track lists and errors. Two tests send that
 * JSON through the upstream client's parser and compare the result with what was sent. Others
 * compare the output with exact text, or byte for byte with what nlohmann's writer gives for the
 * same track. The last test starts one step earlier, where a stored record and its lyrics in UTF-8
 * or GBK become the track to be written. The tests share no state; each builds its own tracks.
 */
#include "api/api_json.h"
#include "api/api_routes.h"

#include "core/text_codec.h"
#include "upstream/upstream_answer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace yuesheng::service {
namespace {

// The two kinds of lyrics are compared differently. Missing plain lyrics must stay missing, while
// missing synced lyrics come back as a false flag with empty text, hence value_or(""). The checks
// are EXPECTs, so one run shows every field that differs.
void expectReadBack(const UpstreamRecord& got, const ApiTrack& sent) {
    EXPECT_EQ(got.id, sent.record.id);
    EXPECT_EQ(got.title, sent.record.title);
    EXPECT_EQ(got.artist, sent.record.singer);
    EXPECT_EQ(got.album, sent.record.album);
    EXPECT_EQ(got.duration, sent.record.duration);
    EXPECT_EQ(got.instrumental, sent.record.instrumental);
    EXPECT_EQ(got.plainLyrics, sent.plainLyrics);
    EXPECT_EQ(got.synced, sent.syncedLyrics.has_value());
    EXPECT_EQ(got.syncedLyrics, sent.syncedLyrics.value_or(""));
}

// What the service writes, the upstream client reads back field for field.
TEST(ApiJson, RecordsReadBackByTheUpstreamClient) {
    struct Row {
        const char* name;
        ApiTrack track;
    };
    // The singer with a NUL is built with an explicit length, since a plain literal would end at
    // the NUL: 3 bytes, the NUL and 3 more make 7. The last row sits on the parser's limit for
    // ids, which must still be accepted.
    const std::vector<Row> rows = {
        {"both lyrics",
         {{1, "Title", "Singer", "Album", 233.5, false, true}, "line", "[00:01.00]line"}},
        {"CJK, quotes, backslashes, controls and NUL",
         {{2, "月亮 \"代表\" \\ 我的心\t", std::string("歌\0手", 7), "</script>", 200, false, true},
          "一\r\n二\x01",
          "[00:01.00]一\r\n[00:02.00]二"}},
        {"no lyrics", {{3, "T", "S", "L", 180, false, false}, std::nullopt, std::nullopt}},
        {"instrumental", {{4, "T", "S", "", 60, true, false}, std::nullopt, std::nullopt}},
        {"plain only", {{5, "T", "", "", 0, false, false}, "words", std::nullopt}},
        {"the largest id",
         {{answer_limits::maxId, "T", "S", "L", 1, false, true}, std::nullopt, "[00:01.00]x"}},
    };
    // Each track is checked alone first and then again within one array, so a failure only in the
    // second pass points to the list form.
    std::vector<ApiTrack> all;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        all.push_back(r.track);
        std::string why;
        const auto one = parseRecord(apiTrackJson(r.track), why);
        ASSERT_TRUE(one) << why;
        expectReadBack(*one, r.track);
    }
    std::string why;
    const auto records = parseSearchAnswer(apiTracksJson(all), why);
    ASSERT_TRUE(records) << why;
    // Must stop the test on a mismatch, as the loop below indexes the records by row number.
    ASSERT_EQ(records->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        expectReadBack((*records)[i], rows[i].track);
    }
}

// Fixes the order of keys, the title under two keys, a whole duration written as 200.0, and null
// rather than a left-out key for missing lyrics.
TEST(ApiJson, TheDocumentedShape) {
    const ApiTrack track{{7, "T", "S", "L", 200, false, true}, std::nullopt, "[00:01.00]x"};
    EXPECT_EQ(apiTrackJson(track),
              R"({"id":7,"name":"T","trackName":"T","artistName":"S","albumName":"L",)"
              R"("duration":200.0,"instrumental":false,"plainLyrics":null,)"
              R"("syncedLyrics":"[00:01.00]x"})");
    EXPECT_EQ(apiTracksJson({}), "[]");
    EXPECT_EQ(apiErrorJson(404, "TrackNotFound", "Failed to find specified track"),
              R"({"statusCode":404,"code":404,"name":"TrackNotFound","error":"TrackNotFound",)"
              R"("message":"Failed to find specified track"})");
}

TEST(ApiJson, TheServingLayersErrorsInTheApisWords) {
    struct Row {
        int status;
        std::string name;
    };
    const Row rows[] = {
        {400, "BadRequest"},           {404, "NotFound"},     {405, "MethodNotAllowed"},
        {413, "PayloadTooLarge"},      {414, "UriTooLong"},   {421, "MisdirectedRequest"},
        {431, "HeaderFieldsTooLarge"}, {500, "UnknownError"}, {503, "ServerOverloaded"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        const ApiAnswer a = ApiRoutes::error(r.status, "why");
        EXPECT_EQ(a.status, r.status);
        const auto body = nlohmann::json::parse(a.json);
        EXPECT_EQ(body["name"], r.name);
        EXPECT_EQ(body["statusCode"], r.status);
        // Looks for the exact pair, so a Retry-After with another value counts as absent. Only 503
        // may carry it.
        const bool retry =
            std::find(a.headers.begin(), a.headers.end(),
                      std::pair<std::string, std::string>{"Retry-After", "1"}) != a.headers.end();
        EXPECT_EQ(retry, r.status == 503);
    }
}

TEST(ApiJson, TextThatIsNotUtf8IsWrittenAsReplacementCharacters) {
    // The title is split into two literals because b is a hex digit and would otherwise be taken
    // into the \xFF escape. The plain lyrics are a lead byte with nothing after it; both cases
    // must give one U+FFFD.
    const ApiTrack track{{8,
                          "a\xFF"
                          "b",
                          "S", "", 0, false, false},
                         "\xC3",
                         std::nullopt};
    std::string why;
    const auto got = parseRecord(apiTrackJson(track), why);
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(got->title, "a\uFFFDb");
    EXPECT_EQ(got->plainLyrics, "\uFFFD");
}

// The records as nlohmann's writer makes them, field by field: what the answers were
// before the service wrote them itself, and must stay byte for byte.
std::string writtenByTheLibrary(const ApiTrack& t) {
    using Json = nlohmann::ordered_json;
    const auto orNull = [](const std::optional<std::string>& s) {
        return s ? Json(*s) : Json(nullptr);
    };
    const SongRecord& r = t.record;
    // The ordered type keeps the keys as listed here, where the default one would sort them. An
    // indent of -1 gives one line without spaces, and the replace handler writes U+FFFD where the
    // default would throw on bad UTF-8.
    return Json{{"id", r.id},
                {"name", r.title},
                {"trackName", r.title},
                {"artistName", r.singer},
                {"albumName", r.album},
                {"duration", r.duration},
                {"instrumental", r.instrumental},
                {"plainLyrics", orNull(t.plainLyrics)},
                {"syncedLyrics", orNull(t.syncedLyrics)}}
        .dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(ApiJson, RecordsAreTheBytesTheJsonLibraryWrites) {
    struct Row {
        std::string name;
        std::string text;
    };
    std::string controls;
    // Appended one by one so that NUL, the first, is part of the text.
    for (int c = 0; c < 0x20; ++c)
        controls += static_cast<char>(c);
    std::vector<Row> rows = {
        {"ASCII", "Moon River"},
        {"every control character, NUL among them", controls},
        {"quotes, backslashes, a slash, DEL", "\"a\\b\" / \x7F </script>"},
        {"CJK, a four-byte emoji, a combining accent", "月亮代表我的心 \xF0\x9F\x8E\xB5 e\xCC\x81"},
        {"a lone bad byte", "a\xFF b"},
        {"a sequence cut short at the end", "ab\xE6\x9C"},
        {"an overlong form, a surrogate, past U+10FFFF", "\xC0\x80 \xED\xA0\x80 \xF4\x90\x80\x80"},
        {"bad bytes between good ones", "月\x80亮\xFE\n\"x\""},
        {"empty", ""},
    };
    // The writer passes over runs of plain bytes eight at a time: each byte it must not
    // pass over, at each place of a longer run, and the bytes next to those it must.
    const std::string odd[] = {"\"",   "\\",   std::string(1, '\0'), "\x1F",    "\x20",
                               "\x7F", "\x80", "\xE6\x9C\x88",       "\xE6\x9C"};
    // The run has 17 letters, so places 0 to 17 cover its start, its end and each offset within
    // two steps of eight: 9 odd strings at 18 places give 162 rows.
    for (std::size_t k = 0; k < std::size(odd); ++k)
        for (std::size_t at = 0; at <= 17; ++at)
            rows.push_back({"odd bytes " + std::to_string(k) + " at " + std::to_string(at) +
                                " of a run of plain ones",
                            std::string("abcdefghijklmnopq").insert(at, odd[k])});
    // And in a run of characters of three bytes, which it passes over one after another.
    const std::string cjk = "月亮代表我的心";
    // Seven characters take 21 bytes; steps of 3 insert only between characters, never inside one.
    // The cut-off \xE6\x9C is then followed by a new lead byte, except at the end.
    for (std::size_t k = 0; k < std::size(odd); ++k)
        for (std::size_t at = 0; at <= cjk.size(); at += 3)
            rows.push_back({"odd bytes " + std::to_string(k) + " at " + std::to_string(at) +
                                " of a run of CJK",
                            std::string(cjk).insert(at, odd[k])});
    // Edges of the three-byte range: U+0800 is the lowest valid one and E0 80 80 is overlong;
    // U+D7FF is the last before the surrogates and ED A0 80 is the first of them; U+FFFF is the
    // highest. E6 E6 is a lead byte where a continuation is due.
    for (const std::string lead : {"\xE0\xA0\x80", "\xE0\x80\x80", "\xED\x9F\xBF", "\xED\xA0\x80",
                                   "\xEF\xBF\xBF", "\xE6\xE6"})
        rows.push_back({"lead " + lead + " in a run of CJK", cjk + lead + cjk});
    const double durations[] = {0, 233, 233.5, 0.1, 1e-7, 1e22, 180.123456789};
    std::vector<ApiTrack> all;
    for (const Row& r : rows) {
        // The text goes into the title, then the album, then both lyrics, as each field is written
        // by its own step.
        for (std::size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(r.name + " in field " + std::to_string(k));
            // The count of tracks so far picks the id and the duration. Ids pass 2^32 from the
            // sixth track on (5 * 987654321 = 4938271605), and as 7 durations and 3 fields share
            // no factor, each field meets every duration.
            ApiTrack t{{static_cast<std::int64_t>(all.size()) * 987654321, "T", "S", "L",
                        durations[all.size() % std::size(durations)], k == 1, k != 2},
                       std::nullopt,
                       "[00:01.00]x"};
            (k == 0 ? t.record.title : k == 1 ? t.record.album : *t.syncedLyrics) = r.text;
            t.plainLyrics = k == 2 ? std::optional<std::string>(r.text) : std::nullopt;
            EXPECT_EQ(apiTrackJson(t), writtenByTheLibrary(t));
            all.push_back(std::move(t));
        }
    }
    // A size above 1 means that something follows the bracket, so the first record gets no comma.
    std::string array = "[";
    for (const ApiTrack& t : all)
        array += (array.size() > 1 ? "," : "") + writtenByTheLibrary(t);
    EXPECT_EQ(apiTracksJson(all), array + "]");
}

TEST(ApiJson, AStoresLyricsInUtf8) {
    const SongRecord record{9, "小河淌水", "云南民歌", "", 0, false, true};
    const std::string lrc = "[ti:小河淌水]\n[00:01.00]月亮出来亮汪汪\n";
    struct Row {
        const char* name;
        std::optional<SongLyrics> lyrics;
        std::optional<std::string> synced, plain;
    };
    // Both charsets must give the same UTF-8 text. Without plain lyrics the field stays empty; it
    // is not filled from the synced ones.
    const Row rows[] = {
        {"a UTF-8 file", SongLyrics{lrc, Charset::Utf8, std::nullopt}, lrc, std::nullopt},
        {"a GBK file", SongLyrics{utf8ToGbk(lrc), Charset::Gbk, std::nullopt}, lrc, std::nullopt},
        {"with plain lyrics", SongLyrics{lrc, Charset::Utf8, "月亮出来亮汪汪"}, lrc,
         "月亮出来亮汪汪"},
        {"none", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ApiTrack t = apiTrack(record, r.lyrics);
        EXPECT_EQ(t.record.id, 9);
        EXPECT_EQ(t.record.title, "小河淌水");
        EXPECT_EQ(t.syncedLyrics, r.synced);
        EXPECT_EQ(t.plainLyrics, r.plain);
    }
}

} // namespace
} // namespace yuesheng::service
