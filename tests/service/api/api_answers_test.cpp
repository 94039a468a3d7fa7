// What the API answers, held against what the public lyrics database's own server answers:
// each record's lyrics as stored, its error bodies, its lookups by name.

#include "dump_api_fixture.h"

namespace yuesheng::service {
namespace {

using test::formEncoded;

TEST_F(DumpApiTest, EachRecordsLyricsAreAnsweredAsStored) {
    struct Row {
        std::string name, target;
        // JSON values and not strings, so that a row can expect null, which is unequal to an empty
        // string.
        Json synced, plain; // of the answer's first record
    };
    const Json null;
    // Each kind of record is reached by id, by name or by search words, as the routes must agree
    // on its lyrics. A record with only plain lyrics has null for the synced ones, and an
    // instrumental has null for both.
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
        // A search answers an array, a lookup a single object. at(0) throws on an empty array, so
        // a search that finds nothing fails the test. The reference points into answer and makes
        // no copy.
        const Json& record = answer.is_array() ? answer.at(0) : answer;
        EXPECT_EQ(record["syncedLyrics"], r.synced);
        EXPECT_EQ(record["plainLyrics"], r.plain);
    }
    // The program's LRC file of a dump track keeps the tags it is read by.
    const auto lrc = get("/db/20001.lrc");
    ASSERT_TRUE(lrc);
    // The API answers the lyrics of 20001 as the bare line "[00:01.00]from the dump"; this route
    // puts the title, artist and album tags before it and a line end after it.
    EXPECT_EQ(lrc->body,
              "[ti:Shared Song]\n[ar:Both Places]\n[al:Dump Album]\n[00:01.00]from the dump\n");
    EXPECT_EQ(get("/db/20005.lrc")->status, 404) << "no synced lyrics, no LRC file";
}

TEST_F(DumpApiTest, GetComparesNamesFoldedOnBothSides) {
    struct Row {
        std::string name, track, artist, duration;
        // The folder's file has no fixed id to compare with, so -1 only asks for one above
        // folderIdBase.
        std::int64_t id; // 0: 404; -1: the folder's file
    };
    // The duration rows ask for the same names with 178.5 and with 180 seconds, so the duration
    // alone decides between found and 404. "dump song 7" is the beginning of a stored name and
    // must not match: names are compared whole.
    const Row rows[] = {
        {"punctuation, case and blanks asked", "dump song 77!", "DUMP  artist 77", "", 20007},
        {"the stored names' punctuation and accents", "Don't Stop (Live)", "Beyonce & Co", "",
         20008},
        {"accents and case asked", "DON'T STOP (LIVE)", "BEYONCÉ & CO.", "", 20008},
        {"apostrophes dropped, in the folder", "sweet child o mine", "guns n roses", "", -1},
        {"within the duration window", "Dump Song 77", "Dump Artist 77", "178.5", 20007},
        {"past the duration window", "Dump Song 77", "Dump Artist 77", "180", 0},
        {"another word", "dump song 7", "dump artist 77", "", 0},
    };
    for (const Row& r : rows) {
        // Both routes get the same fields and must give the same result.
        for (const char* route : {"/api/get?", "/api/get-cached?"}) {
            SCOPED_TRACE(r.name + " " + route);
            std::vector<std::pair<std::string, std::string>> fields{{"track_name", r.track},
                                                                    {"artist_name", r.artist}};
            // An empty duration leaves the parameter out altogether, which is not the same request
            // as one with an empty value.
            if (!r.duration.empty())
                fields.emplace_back("duration", r.duration);
            const auto res = get(route + formEncoded(fields));
            ASSERT_TRUE(res);
            // An error body has no id to read, so the row ends here.
            if (r.id == 0) {
                EXPECT_EQ(res->status, 404) << res->body;
                continue;
            }
            ASSERT_EQ(res->status, 200);
            // A missing id would read as null, which does not convert to a number; the exception
            // then fails the test.
            const std::int64_t id = Json::parse(res->body)["id"];
            if (r.id > 0)
                EXPECT_EQ(id, r.id);
            else
                EXPECT_GT(id, folderIdBase);
        }
    }
}

TEST_F(DumpApiTest, ErrorsCarryTheFieldsEveryClientReads) {
    struct Row {
        std::string name, target;
        int status;
        std::string errorName, message; // message: a part of it
    };
    // The long queries separate two limits: 1025 and 7000 characters reach the API and get its
    // 400, while 10000 exceed what the request line may hold and get 414. That answer has to carry
    // the same content type and JSON fields as the others.
    const Row rows[] = {
        {"no such track", "/api/get/99999", 404, "TrackNotFound", "Failed to find"},
        {"a name missing", "/api/get?" + formEncoded({{"track_name", "x"}}), 400, "ValidationError",
         "artist_name"},
        {"nothing to search for", "/api/search", 400, "ValidationError", "q or track_name"},
        {"a query just too long", "/api/search?q=" + std::string(1025, 'a'), 400, "ValidationError",
         "too long"},
        {"a query far too long", "/api/search?q=" + std::string(7000, 'a'), 400, "ValidationError",
         "too long"},
        {"a name too long", "/api/get?track_name=" + std::string(2000, 'a') + "&artist_name=b", 400,
         "ValidationError", "too long"},
        {"no such route", "/api/nothing", 404, "NotFound", "No such route"},
        {"a parameter past the request line's limit", "/api/search?q=" + std::string(10000, 'a'),
         414, "UriTooLong", "too long"},
        {"the API's root", "/api", 404, "NotFound", "No such route"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto res = get(r.target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, r.status);
        EXPECT_EQ(res->get_header_value("Content-Type"), apiContentType);
        // With false as its last argument parse returns a discarded value on bad JSON instead of
        // throwing; the check below then stops the test and prints the body.
        const Json body = Json::parse(res->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << res->body;
        // Status and name are each answered under two keys, and both have to agree, as a client
        // may read either one.
        EXPECT_EQ(body["statusCode"], r.status);
        EXPECT_EQ(body["code"], r.status);
        EXPECT_EQ(body["name"], r.errorName);
        EXPECT_EQ(body["error"], r.errorName);
        // Checked first because get<std::string> throws on a value of another type. The comparison
        // after it looks for a part of the message only, so the rest of the wording is free to
        // change.
        ASSERT_TRUE(body["message"].is_string());
        EXPECT_NE(body["message"].get<std::string>().find(r.message), std::string::npos)
            << body["message"];
    }
}

} // namespace
} // namespace yuesheng::service
