// What the API answers, held against what the public lyrics database's own server answers:
// each record's lyrics as stored, its error bodies, its lookups by name.

#include "dump_api_fixture.h"

namespace yuesheng::service {
namespace {

using test::formEncoded;

TEST_F(DumpApiTest, EachRecordsLyricsAreAnsweredAsStored) {
    struct Row {
        std::string name, target;
        Json synced, plain; // of the answer's first record
    };
    const Json null;
    const Row rows[] = {
        {"by id", "/api/get/20001", "[00:01.00]from the dump", "from the dump"},
        {"by name",
         "/api/get?" + formEncoded({{"track_name", "Shared Song"},
                                    {"artist_name", "Both Places"},
                                    {"album_name", "Dump Album"}}),
         // The folder's file comes first: as stored, with its own tags.
         folderLrc, null},
        {"by words", "/api/search?" + formEncoded({{"q", "Twice Named"}}), "[00:01.00]one", "one"},
        {"plain lyrics only, by id", "/api/get/20005", null, "only words"},
        {"plain lyrics only, by name",
         "/api/get?" + formEncoded({{"track_name", "Words Only"}, {"artist_name", "Plain Singer"}}),
         null, "only words"},
        {"plain lyrics only, by words", "/api/search?" + formEncoded({{"q", "words only"}}), null,
         "only words"},
        {"plain lyrics beside others' synced ones",
         "/api/search?" + formEncoded({{"track_name", "Twice Named"}, {"album_name", "Second"}}),
         null, "two"},
        {"instrumental", "/api/get/20006", null, null},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name + ": " + r.target);
        const Json answer = Json::parse(json(r.target));
        const Json& record = answer.is_array() ? answer.at(0) : answer;
        EXPECT_EQ(record["syncedLyrics"], r.synced);
        EXPECT_EQ(record["plainLyrics"], r.plain);
    }
    // The program's LRC file of a dump track keeps the tags it is read by.
    const auto lrc = get("/db/20001.lrc");
    ASSERT_TRUE(lrc);
    EXPECT_EQ(lrc->body,
              "[ti:Shared Song]\n[ar:Both Places]\n[al:Dump Album]\n[00:01.00]from the dump\n");
    EXPECT_EQ(get("/db/20005.lrc")->status, 404) << "no synced lyrics, no LRC file";
}

} // namespace
} // namespace yuesheng::service
