// The service over a folder and a dump: its search page, the dump's LRC files, and the
// public lyrics database's JSON API read back with the upstream client's own parser.

#include "dump_api_fixture.h"

#include "core/result_extraction.h"
#include "support/http_fixture.h"
#include "support/page_reading.h"

#include <cstdio>
#include <sys/wait.h>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the answer, so comparing the result checks the ranking too.
std::vector<std::int64_t> idsOf(const std::vector<UpstreamRecord>& records) {
    std::vector<std::int64_t> ids;
    for (const UpstreamRecord& r : records)
        ids.push_back(r.id);
    return ids;
}

// The id tells the store: the folder's records lie above folderIdBase, the dump's keep the ids of
// their rows. Both stores hold this song, with different lyrics.
TEST_F(DumpApiTest, SearchAnswersTheFolderThenTheDumpAsTheClientReadsThem) {
    const std::vector<UpstreamRecord> shared = searchRecords("q=shared%20song");
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_GT(shared[0].id, folderIdBase) << "the folder's first";
    EXPECT_EQ(shared[0].syncedLyrics, folderLrc);
    EXPECT_EQ(shared[1].id, 20001) << "the dump keeps the public database's own ids";
    EXPECT_EQ(shared[1].album, "Dump Album");
    EXPECT_EQ(shared[1].syncedLyrics, "[00:01.00]from the dump");

    struct Row {
        std::string name, parameters;
        std::vector<std::int64_t> ids; // empty: only the count and the order of stores
        std::size_t count;
    };
    // Words may match a part of a field, as "second" does in Second Album, but each must match in
    // its own field: "twice" is in the title and not in the artist, so that row finds nothing.
    const Row rows[] = {
        {"by fields", "track_name=twice&artist_name=same%20singer", {20002, 20003, 20004}, 3},
        {"album narrows", "track_name=twice%20named&album_name=second", {20003}, 1},
        {"a word of the artist only in the title", "track_name=named&artist_name=twice", {}, 0},
        {"common word: at most twenty", "q=o", {}, ApiRoutes::maxSearchRecords},
        {"nothing", "q=zzqx", {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<UpstreamRecord> got = searchRecords(r.parameters);
        EXPECT_EQ(got.size(), r.count);
        // An empty list means that the ids are not checked; for the rows that find nothing, the
        // count of 0 already says it all.
        if (!r.ids.empty()) {
            EXPECT_EQ(idsOf(got), r.ids);
        }
    }

    // Every record has the documented fields, each of its type.
    const Json all = Json::parse(json("/api/search?q=" + encoded("月光") + "&x=1"));
    // Both are fatal: all[0] needs a first element, and over an empty array the loop below would
    // pass without checking a record. The extra parameter x=1 in the query must not disturb the
    // search.
    ASSERT_TRUE(all.is_array());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0]["syncedLyrics"], "[ti:月光]\n[ar:歌手]\n[00:01.00]月光\n")
        << "a GBK file's lyrics answered in UTF-8";
    for (const Json& r : all) {
        SCOPED_TRACE(r.dump());
        EXPECT_TRUE(r["id"].is_number_integer());
        for (const char* field : {"name", "trackName", "artistName", "albumName"})
            EXPECT_TRUE(r[field].is_string()) << field;
        EXPECT_TRUE(r["duration"].is_number());
        EXPECT_TRUE(r["instrumental"].is_boolean());
        // Either kind of lyrics may be absent, but then it is null, not another type.
        for (const char* field : {"plainLyrics", "syncedLyrics"})
            EXPECT_TRUE(r[field].is_string() || r[field].is_null()) << field;
    }
}

TEST_F(DumpApiTest, GetFindsATrackByItsNames) {
    struct Row {
        std::string name, parameters;
        std::int64_t id; // 0: 404
    };
    // Unlike a search, a get needs the whole names, apart from case and blanks. A duration picks
    // among equal names: 298.5 is 1.5 seconds from 300 and so finds 20004, while 250 is 50 seconds
    // away from both 200 and 300 and finds nothing. The id -1 stands for a record of the folder,
    // whose exact id the test doesn't fix.
    const Row rows[] = {
        {"synced lyrics preferred", "track_name=Twice%20Named&artist_name=Same%20Singer", 20002},
        {"case and blanks ignored", "track_name=twice%20%20named&artist_name=SAME%20singer", 20002},
        {"the album", "track_name=Twice%20Named&artist_name=Same%20Singer&album_name=third%20album",
         20004},
        {"a duration within two seconds",
         "track_name=Twice%20Named&artist_name=Same%20Singer&duration=298.5", 20004},
        {"a record without synced lyrics, if it is the one",
         "track_name=Twice%20Named&artist_name=Same%20Singer&album_name=Second%20Album&"
         "duration=200",
         20003},
        {"the folder's first", "track_name=shared%20song&artist_name=both%20places", -1},
        {"a duration too far", "track_name=Twice%20Named&artist_name=Same%20Singer&duration=250",
         0},
        {"only a part of the name", "track_name=Twice&artist_name=Same%20Singer", 0},
        {"another album", "track_name=Twice%20Named&artist_name=Same%20Singer&album_name=x", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto res = get("/api/get?" + r.parameters);
        ASSERT_TRUE(res);
        // The body of a 404 repeats the status as its code. It holds no record, so the row ends
        // here, before the parser.
        if (r.id == 0) {
            EXPECT_EQ(res->status, 404);
            EXPECT_EQ(Json::parse(res->body)["code"], 404);
            continue;
        }
        EXPECT_EQ(res->status, 200);
        std::string why;
        const std::optional<UpstreamRecord> got = parseRecord(res->body, why);
        ASSERT_TRUE(got) << why;
        // A positive id must match exactly; for -1 it is enough that the id lies in the folder's
        // range.
        if (r.id > 0)
            EXPECT_EQ(got->id, r.id);
        else
            EXPECT_GT(got->id, folderIdBase);
    }
}

TEST_F(DumpApiTest, GetByIdAnswersEachStoresRecordOrNotFound) {
    // The id of the folder's file isn't known beforehand, so a search supplies it for the first
    // row below.
    const std::vector<UpstreamRecord> folder = searchRecords("q=shared%20song");
    ASSERT_FALSE(folder.empty());
    struct Row {
        std::string name;
        std::string id;
        std::optional<std::string> synced; // nullopt: 404
    };
    // An empty string and nullopt differ here: the first is a record found without synced lyrics,
    // the second a 404. Ids that are no usable number, such as x1, -5 or one too large for 64
    // bits, are answered like a missing track, not as a bad request.
    const Row rows[] = {
        {"the folder's file", std::to_string(folder[0].id), folderLrc},
        {"the dump's track", "20001", "[00:01.00]from the dump"},
        {"plain lyrics only", "20005", ""},
        {"instrumental", "20006", ""},
        {"no such track", "99999", std::nullopt},
        {"no such file", std::to_string(folderIdBase + 4242), std::nullopt},
        {"zero", "0", std::nullopt},
        {"no number", "x1", std::nullopt},
        {"a sign", "-5", std::nullopt},
        {"too large", "99999999999999999999999", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto res = get("/api/get/" + r.id);
        ASSERT_TRUE(res);
        if (!r.synced) {
            EXPECT_EQ(res->status, 404);
            EXPECT_EQ(Json::parse(res->body)["name"], "TrackNotFound");
            continue;
        }
        EXPECT_EQ(res->status, 200);
        std::string why;
        const std::optional<UpstreamRecord> got = parseRecord(res->body, why);
        ASSERT_TRUE(got) << why;
        // The id sent must be the id answered, in the folder's range as in the dump's.
        EXPECT_EQ(std::to_string(got->id), r.id);
        EXPECT_EQ(got->syncedLyrics, *r.synced);
    }
    // Read as plain JSON, since the client's record shows absent synced lyrics as an empty string
    // and would hide whether null was sent. The number 61 equals 61.0 in nlohmann's comparison.
    const Json instrumental = Json::parse(get("/api/get/20006")->body);
    EXPECT_EQ(instrumental["instrumental"], true);
    EXPECT_EQ(instrumental["duration"], 61);
    EXPECT_TRUE(instrumental["syncedLyrics"].is_null());
}

// The targets cover a missing query, one that is blank once decoded, a UTF-8 sequence cut after
// its lead byte (%E6), an escape that isn't hex (%zz), a get with only one of its two names, and a
// duration that is no number.
TEST_F(DumpApiTest, WrongParametersAreABadRequestWithAJsonBody) {
    for (const char* target :
         {"/api/search", "/api/search?q=%20", "/api/search?q=%E6", "/api/search?q=%zz",
          "/api/get?track_name=x", "/api/get?artist_name=x",
          "/api/get?track_name=x&artist_name=y&duration=long"}) {
        SCOPED_TRACE(target);
        const auto res = get(target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(Json::parse(res->body)["code"], 400);
    }
}

TEST_F(DumpApiTest, TheSearchPageListsTheDumpAfterTheFolderWithLinksForSyncedLyrics) {
    const auto page = get("/lyric.so?query=" + encoded("Twice Named"));
    ASSERT_TRUE(page);
    const std::string origin = "http://" + s_local->host();
    const ExtractedResults got = extractResults(test::pageLinkLines(page->body, origin));
    // 20003 has no synced lyrics: a title without an LRC link, so no result of its own.
    ASSERT_EQ(got.results.size(), 2u);
    EXPECT_EQ(got.results[0].Url, origin + "/db/20002.lrc");
    EXPECT_EQ(got.results[1].Url, origin + "/db/20004.lrc");
    // Three titles and two LRC links make five lines, so the track without synced lyrics is still
    // listed on the page.
    EXPECT_EQ(test::pageLinkLines(page->body, origin).size(), 3u + 2u);

    const auto shared = get("/lyric.so?query=" + encoded("shared song"));
    const ExtractedResults both = extractResults(test::pageLinkLines(shared->body, origin));
    ASSERT_EQ(both.results.size(), 2u);
    // The folder's file comes first, and only the start of its link is checked; the dump's link is
    // known in full from the id.
    EXPECT_TRUE(both.results[0].Url.starts_with(origin + "/lrc/"));
    EXPECT_EQ(both.results[1].Url, origin + "/db/20001.lrc");

    const auto lrc = get("/db/20004.lrc");
    ASSERT_TRUE(lrc);
    EXPECT_EQ(lrc->status, 200);
    // The row holds just "[00:01.00]three": the title, artist and album tags are put in front from
    // the track's columns, and the line gets its newline.
    EXPECT_EQ(lrc->body, "[ti:Twice Named]\n[ar:Same Singer]\n[al:Third Album]\n[00:01.00]three\n");
    // Plain lyrics only, an instrumental and an unknown id all give the same 404, since none has
    // synced lyrics to send.
    for (const char* none : {"/db/20003.lrc", "/db/20006.lrc", "/db/99999.lrc"}) {
        SCOPED_TRACE(none);
        EXPECT_EQ(get(none)->status, 404);
    }
}

// Runs the real program instead of the fixture's service, because the exit status and the printed
// line are what is tested. The tables have the other columns, so the message can name duration
// alone.
TEST(DumpService, ADumpWithoutTheExpectedColumnsIsRefusedAtStartWithOneLine) {
    const test::TempFolder folder;
    const fs::path dump = folder.path() / "old.sqlite";
    sqlite::Database(dump, sqlite::OpenMode::ReadWriteCreate)
        .exec("CREATE TABLE tracks (id, name, artist_name, album_name, last_lyrics_id);"
              "CREATE TABLE lyrics (id, plain_lyrics, synced_lyrics, track_id,"
              " has_synced_lyrics, instrumental);");
    // Bounded: a service that started after all would serve until stopped.
    const std::string command = "timeout 60 " + std::string(YUESHENG_SERVICE_PROGRAM) +
                                " --no-upstream --port " + std::to_string(test::refusedPort()) +
                                " --folder '" + folder.path().string() + "' --database '" +
                                dump.string() + "' 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_TRUE(out);
    std::string said;
    char buffer[512];
    // Reads until fread returns 0 at the end of the output. The buffer has no closing NUL, so the
    // count must go along with it.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        said.append(buffer, n);
    // pclose waits for the command and returns a wait status, not the exit code; WIFEXITED has to
    // hold before WEXITSTATUS means anything.
    const int status = ::pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    // A run stopped by timeout would end with a nonzero status as well, so it takes the exact text
    // below to show that the dump was refused.
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(said, "yuesheng-service: " + dump.string() +
                        " is no lyrics database dump: its table tracks lacks duration\n");
}

} // namespace
} // namespace yuesheng::service
