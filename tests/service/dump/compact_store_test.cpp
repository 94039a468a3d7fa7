// The compact store: made from a dump by the import, and served by --database as the dump
// is, answer for answer and byte for byte, without the dump beside it.

#include "dump/dump_store.h"
#include "dump/store_file.h"
#include "dump/store_import.h"
#include "service/lyric_service.h"
#include "store/sqlite_db.h"

#include "support/same_answers.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

constexpr long generatedTracks = 2000;

// Tracks of their own, each a shape the forms must keep apart.
constexpr std::string_view handRows = R"sql(
INSERT INTO tracks (id, name, artist_name, album_name, duration, last_lyrics_id) VALUES
 (5001, CAST(X'426164FF42797465' AS TEXT), 'Broken', 'B', 12.25, 6001),
 (5002, 'Synced Only', 'Nobody', NULL, NULL, 6002),
 (5003, 'Empty Synced', 'Somebody', 'E', 100, 6003),
 (5004, 'Quiet Piece', 'Pianist', 'I', 61, 6004),
 (5005, 'No Lyrics Row', 'Silent', '', 0, 6999),
 (5006, '', 'Nameless', '', 0, 6006),
 (5007, 'Flag Without Text', 'Liar', '', 0, 6007),
 (5008, 'Lines Apart', 'Differ', 'D', 90, 6008),
 (5009, NULL, NULL, NULL, NULL, NULL),
 (5010, '  Blank  Edges ', ' Spaced', 'S', 1, 6010);
INSERT INTO lyrics (id, plain_lyrics, synced_lyrics, track_id, has_synced_lyrics, instrumental)
VALUES
 (6001, CAST(X'62FF0A63' AS TEXT), CAST(X'5B30303A30312E30305D2062FF0A5B30303A30322E30305D2063' AS TEXT), 5001, 1, 0),
 (6002, NULL, '[00:01.00] only synced', 5002, 1, 0),
 (6003, 'words', '', 5003, 0, 0),
 (6004, NULL, NULL, 5004, 0, 1),
 (6006, 'n', '[00:01.00] n', 5006, 1, 0),
 (6007, NULL, NULL, 5007, 1, 0),
 (6008, 'one
two', '[00:01.00] one
[00:02.00] two!', 5008, 1, 0),
 (6010, 'a', '[00:01.00]a', 5010, 1, 0);
)sql";

// One track's names as SQLite gives them back, so that the queries below are built from what the
// dump holds, the malformed title of track 5001 included.
struct Names {
    std::int64_t id;
    std::string title, artist;
};

std::vector<Names> namesOf(const fs::path& dump) {
    sqlite::Database db(dump, sqlite::OpenMode::ReadOnly);
    sqlite::Statement st = db.prepare("SELECT id, name, artist_name FROM tracks ORDER BY id");
    std::vector<Names> all;
    while (st.step())
        all.push_back({st.columnInt(0), st.columnText(1), st.columnText(2)});
    return all;
}

class CompactStoreTest : public ::testing::Test {
  protected:
    // Runs once for the suite: the tests share the files and both services, and so must not change
    // them. The order matters, as each step reads what the one before left on disk.
    static void SetUpTestSuite() {
        s_folder = new test::TempFolder;
        const fs::path dump = s_folder->path() / "dump.sqlite";
        test::makeStandInDump(dump, generatedTracks);
        // The connection is a temporary, closed at the end of this statement, so the names and the
        // copy below are taken with the hand rows in and this writer gone.
        sqlite::Database(dump, sqlite::OpenMode::ReadWrite).exec(handRows);
        s_names = new std::vector<Names>(namesOf(dump));
        // The store is made from a copy that is gone before it is served.
        const fs::path copy = s_folder->path() / "copy.sqlite";
        fs::copy_file(dump, copy);
        s_store = s_folder->path() / "store.sqlite";
        ImportOptions made;
        made.dump = copy;
        made.store = s_store;
        ASSERT_TRUE(importDump(made, [](const std::string&) {}).complete);
        fs::remove(copy);

        fs::create_directories(s_folder->path() / "lrc");
        // Must be set before a service is made, so that what it keeps under the user's cache
        // directory lands in the test folder.
        setenv("XDG_CACHE_HOME", (s_folder->path() / "cache").c_str(), 1);
        ServiceOptions o;
        o.folder = s_folder->path() / "lrc";
        // With no upstream and an empty lyrics folder, the answers come from the databases. The
        // two services share all other options, so a difference points at the store.
        o.upstream.reset();
        o.database = dump;
        s_fromDump = new test::LocalLyricService(o, [](const std::string&) {});
        // While its index is built, a dump store answers from the tracks indexed so far; comparing
        // sooner could differ merely for want of tracks.
        ASSERT_TRUE(s_fromDump->service().dump()->waitUntilIndexed(std::chrono::seconds(120)));
        o.database = s_store;
        s_fromStore = new test::LocalLyricService(o, [](const std::string&) {});
    }
    // The services go before the folder that holds their files. If an ASSERT left the setup early,
    // the pointers not yet set are null, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete s_fromStore;
        delete s_fromDump;
        delete s_names;
        delete s_folder;
    }

    static void expectSameAnswer(const std::string& target) {
        test::expectSameAnswer(*s_fromDump, *s_fromStore, target);
    }

    static inline test::TempFolder* s_folder = nullptr;
    static inline fs::path s_store;
    static inline std::vector<Names>* s_names = nullptr;
    static inline test::LocalLyricService* s_fromDump = nullptr;
    static inline test::LocalLyricService* s_fromStore = nullptr;
};

TEST_F(CompactStoreTest, EveryTrackIsAnsweredByIdAsTheDumpAnswersIt) {
    for (const Names& n : *s_names) {
        expectSameAnswer("/api/get/" + std::to_string(n.id));
        expectSameAnswer("/db/" + std::to_string(n.id) + ".lrc");
    }
    // 6999 is what track 5005 names as its last_lyrics_id, not the id of a hand-made track, so a
    // store that mixed up track and lyrics ids could show here.
    for (const char* none : {"/api/get/0", "/api/get/4999", "/api/get/99999", "/db/6999.lrc"})
        expectSameAnswer(none);
}

TEST_F(CompactStoreTest, EveryTrackIsFoundByItsNamesAsInTheDump) {
    // Blanks as %20 (what finds the names) and as '+' (as forms and client libraries send
    // them), the rest as %XX.
    const auto both = [](const std::string& s) {
        return std::array{test::percentEncoded(s, true), test::percentEncoded(s, true, true)};
    };
    std::set<std::string> words;
    std::size_t found = 0;
    for (const Names& n : *s_names) {
        for (const std::string& title : both(n.title)) {
            const std::string byFields =
                "track_name=" + title + "&artist_name=" + test::percentEncoded(n.artist, true);
            expectSameAnswer("/api/get?" + byFields);
            // The lookups run for each track, the searches for a fifth of them. Track 5010 is in
            // that fifth, so a title with doubled and outer blanks is searched for too.
            if (n.id % 5 != 0)
                continue;
            expectSameAnswer("/api/search?" + byFields);
            expectSameAnswer("/lyric.so?query=" + title);
        }
        if (n.id % 5 == 0) {
            for (const std::string& q : both(n.title + " " + n.artist))
                expectSameAnswer("/api/search?q=" + q);
            // 'No Lyrics Row' gives 'No', and a title without a blank goes in whole, as find gives
            // npos. Track 5010 starts with a blank, so its word is empty and the empty query is
            // asked too.
            words.insert(n.title.substr(0, n.title.find(' ')));
        }
        httplib::Client store("127.0.0.1", s_fromStore->port());
        // Equal answers alone would also be had if both services found nothing, so the store's
        // hits are counted on their own.
        found += store
                     .Get("/api/get?track_name=" + test::percentEncoded(n.title, true) +
                          "&artist_name=" + test::percentEncoded(n.artist, true))
                     ->status == 200;
    }
    // For 2010 names the bound is 1809, so at least 1810 must be found.
    EXPECT_GT(found, s_names->size() * 9 / 10) << "the lookups find what they ask for";
    // Words of every frequency, a one-letter one past the search's budget among them.
    words.insert({"o", "a", "love", "爱", "月光", "Bad\xEF\xBF\xBD", "zzqx"});
    for (const std::string& w : words) {
        for (const std::string& q : both(w)) {
            expectSameAnswer("/api/search?q=" + q);
            expectSameAnswer("/lyric.so?query=" + q);
        }
    }
}

TEST_F(CompactStoreTest, TheStoreIsSmallerThanTheDumpsLyricsAlone) {
    sqlite::Database store(s_store, sqlite::OpenMode::ReadOnly);
    EXPECT_EQ(storeTrackCount(store), static_cast<std::int64_t>(s_names->size()));
    // queryInt gives an empty optional when no row matches, so EXPECT_FALSE means that the schema
    // has no such name.
    EXPECT_FALSE(store.queryInt("SELECT 1 FROM sqlite_schema WHERE name = 'tracks'"))
        << "the plain tracks are packed and dropped";
    const fs::path dump = s_folder->path() / "dump.sqlite";
    sqlite::Database db(dump, sqlite::OpenMode::ReadOnly);
    // Never more than the true byte count, which only makes the bound below stricter: length() of
    // a text counts characters, and a NULL on either side makes the row's sum NULL, which sum()
    // passes over. Lyrics that no track points to are left out, and shared ones count once.
    const std::int64_t lyricsBytes =
        db.queryInt("SELECT sum(length(plain_lyrics) + length(synced_lyrics)) FROM lyrics "
                    "WHERE id IN (SELECT last_lyrics_id FROM tracks)")
            .value_or(0);
    // Weighs the stored block data, not the file's size, so the store's names and indexes do not
    // count here.
    EXPECT_LT(store.queryInt("SELECT sum(length(data)) FROM blocks").value_or(0), lyricsBytes / 3);
    EXPECT_FALSE(store.queryInt("SELECT 1 FROM sqlite_schema WHERE name = 'grams'"))
        << "the build's gram table is dropped";
}

} // namespace
} // namespace yuesheng::service
