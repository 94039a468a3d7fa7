/*
 * Writes a dump and three LRC files into a temporary folder, starts one service over them and
 * gives the tests helpers to query it. The helpers build on each other: a raw GET, then the
 * checked body of a JSON answer, then the records parsed from a search. The static pointers are
 * shared by the tests of a suite, so whatever one test changed would be seen by the next. Data and
 * environment must be in place before the service starts, and teardown goes the opposite way.
 */
#pragma once
// The service over a folder and a stand-in dump with a few rows written by hand, shared by
// the API's tests: one per test suite, on a free port of 127.0.0.1.

#include "api/api_routes.h"
#include "dump/dump_store.h"
#include "service/lyric_service.h"
#include "store/sqlite_db.h"
#include "upstream/upstream_answer.h"

#include "core/text_codec.h"
#include "support/lyric_test_service.h"
#include "support/percent_encoded.h"
#include "support/scoped_env.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace yuesheng::service {

using Json = nlohmann::json;

// Each track points to its lyrics row by last_lyrics_id, as 20001 to 30001, and the row points
// back by track_id. 20003 and 20005 have plain lyrics only, 20006 has none and is instrumental. A
// doubled quote is SQL's way to write one, so 20008 is stored as Don't Stop (Live).
inline constexpr std::string_view handRows = R"sql(
INSERT INTO tracks (id, name, artist_name, album_name, duration, last_lyrics_id) VALUES
 (20001, 'Shared Song', 'Both Places', 'Dump Album', 180, 30001),
 (20002, 'Twice Named', 'Same Singer', 'First Album', 100, 30002),
 (20003, 'Twice Named', 'Same Singer', 'Second Album', 200, 30003),
 (20004, 'Twice Named', 'Same Singer', 'Third Album', 300, 30004),
 (20005, 'Words Only', 'Plain Singer', 'P', 120, 30005),
 (20006, 'Quiet Piece', 'Pianist', 'I', 61, 30006),
 (20007, 'Dump Song 77', 'Dump Artist 77', 'Seventy', 177, 30007),
 (20008, 'Don''t Stop (Live)', 'Beyoncé & Co.', 'Café', 210, 30008);
INSERT INTO lyrics (id, plain_lyrics, synced_lyrics, track_id, has_synced_lyrics, instrumental)
VALUES
 (30001, 'from the dump', '[00:01.00]from the dump', 20001, 1, 0),
 (30002, 'one', '[00:01.00]one', 20002, 1, 0),
 (30003, 'two', NULL, 20003, 0, 0),
 (30004, 'three', '[00:01.00]three', 20004, 1, 0),
 (30005, 'only words', NULL, 20005, 0, 0),
 (30006, NULL, NULL, 20006, 0, 1),
 (30007, 'seventy seven', '[00:01.00]seventy seven', 20007, 1, 0),
 (30008, 'live', '[00:01.00]live', 20008, 1, 0);
)sql";

// Title and artist are those of track 20001 but the text differs, so a test can tell which store
// answered.
inline const std::string folderLrc =
    "[ti:Shared Song]\n[ar:Both Places]\n[00:01.00]from the folder\n";

inline std::string encoded(const std::string& s) {
    return test::percentEncoded(s);
}

class DumpApiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = new test::TempFolder;
        const std::filesystem::path dump = s_folder->path() / "dump.sqlite";
        test::makeStandInDump(dump, 10000);
        // The INSERTs need the tables made one line above. The temporary Database ends with this
        // statement, before the service opens the file.
        sqlite::Database(dump, sqlite::OpenMode::ReadWrite).exec(handRows);
        std::filesystem::create_directories(s_folder->path() / "lrc");
        s_folder->write("lrc/Both Places-Shared Song.lrc", folderLrc);
        s_folder->write("lrc/gbk.lrc", utf8ToGbk("[ti:月光]\n[ar:歌手]\n[00:01.00]月光\n"));
        s_folder->write("lrc/child.lrc",
                        "[ti:Sweet Child O' Mine]\n[ar:Guns N' Roses]\n[00:01.00]child\n");
        // The index goes to the cache folder, here one of the test's own.
        s_cacheHome = new test::ScopedEnv("XDG_CACHE_HOME", (s_folder->path() / "cache").string());

        ServiceOptions o;
        o.folder = s_folder->path() / "lrc";
        // Without an upstream the answers come from the folder and the dump alone.
        o.upstream.reset();
        o.database = dump;
        s_local = new test::LocalLyricService(o, [](const std::string&) {});
        // No test starts before the dump is reported as indexed; the wait ends after two minutes
        // at the latest.
        ASSERT_TRUE(s_local->service().dump()->waitUntilIndexed(std::chrono::seconds(120)));
    }
    static void TearDownTestSuite() {
        // The service goes first because it works on the folder's files, and the folder goes last.
        // If setup stopped early, the pointers still null are harmless to delete.
        delete s_local;
        delete s_cacheHome;
        delete s_folder;
    }

    /// The target goes as written: httplib would write a '+' as %2B.
    static httplib::Result get(const std::string& target, const httplib::Headers& headers = {}) {
        httplib::Client client("127.0.0.1", s_local->port());
        client.set_url_encode(false);
        return client.Get(target.c_str(), headers);
    }
    // The body of a 200 JSON answer.
    static std::string json(const std::string& target) {
        // ASSERT can't be used in a function that returns a value, so a failed request is noted by
        // EXPECT and answered with an empty string, which Json::parse rejects.
        const auto res = get(target);
        EXPECT_TRUE(res);
        if (!res)
            return {};
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), apiContentType);
        return res->body;
    }
    // The parameters must already be percent-encoded. An answer that can't be parsed gives an
    // empty list, so callers check the size before they index.
    static std::vector<UpstreamRecord> searchRecords(const std::string& parameters) {
        std::string why;
        const auto records = parseSearchAnswer(json("/api/search?" + parameters), why);
        EXPECT_TRUE(records) << why;
        return records.value_or(std::vector<UpstreamRecord>{});
    }

    static inline test::TempFolder* s_folder = nullptr;
    static inline test::ScopedEnv* s_cacheHome = nullptr;
    static inline test::LocalLyricService* s_local = nullptr;
};

} // namespace yuesheng::service
