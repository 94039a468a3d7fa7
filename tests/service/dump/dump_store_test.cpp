/*
 * Checks a lyrics dump's search store by holding its answers against a plain scan of every track.
 * One generated dump with a few hand-written rows, its bytes, its track list and one fully indexed
 * store are made once and shared by the fixture's tests. Tests that interrupt, replace or rebuild
 * an index work in a folder of their own and take the shared store's answers as the right ones.
 * Refused dumps are tested outside the fixture, since there no store comes into being.
 */
#include "dump/dump_store.h"

#include "dump/dump_index.h"
#include "store/sqlite_db.h"
#include "support/best_matches.h"
#include "support/log_lines.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::OpenMode;

// Large enough that a single common letter matches more tracks than the candidate budget, which a
// test below asserts. An interrupted build must also have stopped at an id below this number.
constexpr long generatedTracks = 10000;

// Tracks of their own beside the generated ones, each for one rule.
constexpr std::string_view handRows = R"sql(
INSERT INTO tracks (id, name, artist_name, album_name, duration, last_lyrics_id) VALUES
 (20001, 'Say "Hello"', 'The Quotes', 'Q', 200.5, 30001),
 (20002, 'Plain Only Song', 'Nobody', 'P', 100, 30002),
 (20003, 'Two Versions', 'Revisor', '', 0, 30004),
 (20004, 'Quiet Piece', 'Pianist', 'I', 61, 30005),
 (20005, CAST(X'426164FF42797465' AS TEXT), 'Broken', '', 0, 30006),
 (20006, 'No Lyrics At All', 'Silent', '', 0, NULL),
 (20007, '月光　小夜曲', '王菲菲', '', 0, 30007),
 (20008, '', 'Nameless', '', 0, 30008),
 (20009, 'O', 'Letter', '', 0, 30009);
INSERT INTO lyrics (id, plain_lyrics, synced_lyrics, track_id, has_synced_lyrics, instrumental)
VALUES
 (30001, 'hello', '[00:01.00]hello', 20001, 1, 0),
 (30002, 'words only', NULL, 20002, 0, 0),
 (30003, 'old', '[00:01.00]old', 20003, 1, 0),
 (30004, 'new', '[00:02.00]new', 20003, 1, 0),
 (30005, NULL, NULL, 20004, 0, 1),
 (30006, 'b', '[00:01.00]b', 20005, 1, 0),
 (30007, 'y', '[00:01.00]y', 20007, 1, 0),
 (30008, 'n', '[00:01.00]n', 20008, 1, 0),
 (30009, 'o', '[00:01.00]o', 20009, 1, 0);
)sql";

// Both texts are repaired and folded already, so a query's rank can be taken from them directly.
struct Track {
    std::int64_t id;
    std::string foldedTitle, foldedSinger;
};

// Reads the dump by plain SQL, so the expected answers owe nothing to the index. Repair comes
// before folding: the byte FF in row 20005 becomes U+FFFD, the character the "repaired byte" query
// looks for.
std::vector<Track> allTracks(const fs::path& dump) {
    Database db(dump, OpenMode::ReadOnly);
    sqlite::Statement st = db.prepare("SELECT id, name, artist_name FROM tracks ORDER BY id");
    std::vector<Track> tracks;
    while (st.step())
        tracks.push_back({st.columnInt(0), foldedText(repairUtf8(st.columnText(1))),
                          foldedText(repairUtf8(st.columnText(2)))});
    return tracks;
}

// The answer a store must give: every track looked at, ranked and sorted by the rules.
std::vector<std::int64_t> scanned(const std::vector<Track>& tracks, const Query& query,
                                  std::size_t limit) {
    std::vector<test::RankedMatch> found;
    // No rank means no match. A track with an empty title is dropped even when its singer matches:
    // 20008 would otherwise answer a search for "nameless".
    for (const Track& t : tracks)
        if (const auto rank = query.rank(t.foldedTitle, t.foldedSinger);
            rank && !t.foldedTitle.empty())
            found.push_back({*rank, t.foldedTitle, t.foldedSinger, t.id});
    return test::bestIds(std::move(found), limit);
}

std::vector<std::int64_t> idsOf(const std::vector<FoundSong>& found) {
    std::vector<std::int64_t> ids;
    for (const FoundSong& f : found)
        ids.push_back(f.record.id);
    return ids;
}

// Binary mode keeps line ends untranslated, so two readings can be compared byte for byte.
std::string fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class DumpStoreTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = new test::TempFolder;
        s_dump = s_folder->path() / "dump.sqlite";
        test::makeStandInDump(s_dump, generatedTracks);
        // The connection is a temporary that ends with this statement, so the bytes and tracks
        // read next come from the finished file.
        Database(s_dump, OpenMode::ReadWrite).exec(handRows);
        s_dumpBytes = new std::string(fileBytes(s_dump));
        s_tracks = new std::vector<Track>(allTracks(s_dump));
        s_store = new DumpStore({s_dump, s_folder->path() / "cache" / "index.sqlite"},
                                [](const std::string&) {});
        // Until the index is complete a search may answer from a part of the tracks, and
        // comparisons with the full scan would fail by chance.
        ASSERT_TRUE(s_store->waitUntilIndexed(std::chrono::seconds(120)));
    }
    static void TearDownTestSuite() {
        // The store goes first and the folder last, because the store works on files inside that
        // folder.
        delete s_store;
        delete s_tracks;
        delete s_dumpBytes;
        delete s_folder;
    }

    static inline test::TempFolder* s_folder = nullptr;
    static inline fs::path s_dump;
    // The dump's content from before any store opened it, for the test that it is never written.
    static inline std::string* s_dumpBytes = nullptr;
    static inline std::vector<Track>* s_tracks = nullptr;
    static inline DumpStore* s_store = nullptr;
};

TEST_F(DumpStoreTest, SearchAnswersWhatAScanOfEveryTrackAnswers) {
    // Words taken from tracks that exist make sure the exact-title rows have something to find.
    const Track& first = s_tracks->front();
    const Track& second = (*s_tracks)[1];
    struct Row {
        std::string name, query;
    };
    // The cut of the singer's name counts bytes: 3 are three ASCII letters or one CJK character,
    // so neither is split in the middle.
    const Row rows[] = {
        {"one ASCII word", "thunder"},
        {"ASCII case ignored", "ThUnDeR"},
        {"two words", "moon river"},
        {"one CJK character", "爱"},
        {"two CJK characters", "月光"},
        {"three CJK characters", "小夜曲"},
        {"a word in the singer", "王菲菲"},
        {"title word and singer word", "night " + second.foldedSinger.substr(0, 3)},
        {"a long word", "whisper"},
        {"exact title", first.foldedTitle},
        {"exact title and singer", second.foldedTitle + " " + second.foldedSinger},
        {"quote inside the title", "\"hello\""},
        {"repaired byte", "bad\xEF\xBF\xBD"},
        {"no such word", "zzqx"},
        {"a character no title holds", "é"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name + ": " + r.query);
        const Query q(r.query);
        const std::vector<std::int64_t> all = scanned(*s_tracks, q, SIZE_MAX);
        // Equality with the scan is asked only of queries below the budget. One that reaches it
        // ends the test here, as a poor choice of query rather than a wrong answer.
        ASSERT_LT(all.size(), DumpStore::matchBudget) << "a query the budget does not cut";
        const std::vector<std::int64_t> want = scanned(*s_tracks, q, 100);
        EXPECT_EQ(idsOf(s_store->search(q, 100)), want);
    }
}

// Here the store need not give the scan's best hundred. What must hold is a full answer, the exact
// titles first in the scan's order, and after them partial matches sorted by title.
TEST_F(DumpStoreTest, AWordInMostTracksAnswersTheLimitExactTitlesFirst) {
    const Query q("o");
    const std::vector<std::int64_t> all = scanned(*s_tracks, q, SIZE_MAX);
    ASSERT_GT(all.size(), DumpStore::candidateBudget);
    std::size_t exact = 0;
    for (const Track& t : *s_tracks)
        exact += t.foldedTitle == "o";
    ASSERT_GT(exact, 1u); // the generated ones and 20009, far behind the budget's window
    // At most 49 exact titles leave at least 51 of the 100 places to partial matches, so the loop
    // below has pairs to compare.
    ASSERT_LT(exact, 50u);
    const std::vector<FoundSong> found = s_store->search(q, 100);
    ASSERT_EQ(found.size(), 100u);
    const std::vector<std::int64_t> ids = idsOf(found);
    EXPECT_EQ(std::vector(all.begin(), all.begin() + exact),
              std::vector(ids.begin(), ids.begin() + exact));
    for (std::size_t i = exact; i < found.size(); ++i) {
        EXPECT_EQ(found[i].rank, MatchRank::Partial);
        // The first partial match follows an exact title, which may sort either way against it, so
        // the order is compared from the second one on.
        if (i > exact) {
            EXPECT_LE(foldedText(found[i - 1].record.title), foldedText(found[i].record.title));
        }
    }
}

TEST_F(DumpStoreTest, RecordsAndLyricsComeFromTheTrackAndItsLastLyrics) {
    struct Row {
        std::string name;
        std::int64_t id;
        std::optional<std::string> lrc, plain; // lyrics(id); no lrc: nullopt answered
        bool synced, instrumental;
    };
    // Track 20003 has two lyrics rows, and its last_lyrics_id picks 30004, hence "new". Plain
    // lyrics alone give an empty lrc, not a missing answer; 20004, whose row holds no text, and
    // 20006, which has no row, give no lyrics at all though their records exist.
    const Row rows[] = {
        {"as stored", 20001, "[00:01.00]hello", "hello", true, false},
        {"plain lyrics only", 20002, "", "words only", false, false},
        {"the last version", 20003, "[00:02.00]new", "new", true, false},
        {"instrumental", 20004, std::nullopt, std::nullopt, false, true},
        {"no lyrics row", 20006, std::nullopt, std::nullopt, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::optional<SongRecord> rec = s_store->record(r.id);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->id, r.id);
        EXPECT_EQ(rec->synced, r.synced);
        EXPECT_EQ(rec->instrumental, r.instrumental);
        const std::optional<SongLyrics> l = s_store->lyrics(r.id);
        // Has to stop the test on a mismatch, since the expected lrc is dereferenced next.
        ASSERT_EQ(l.has_value(), r.lrc.has_value());
        if (l) {
            EXPECT_EQ(l->lrc, *r.lrc);
            EXPECT_EQ(l->charset, Charset::Utf8);
            EXPECT_EQ(l->plain, r.plain);
        }
        // A search finds the same record as record(id) does.
        const std::vector<FoundSong> found = s_store->search(Query(rec->title), 100);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found[0].record.id, r.id);
        EXPECT_EQ(found[0].record.album, rec->album);
        EXPECT_EQ(found[0].record.duration, rec->duration);
        EXPECT_EQ(found[0].record.synced, rec->synced);
        EXPECT_EQ(found[0].record.instrumental, rec->instrumental);
    }
    const std::optional<SongRecord> q = s_store->record(20001);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->album, "Q");
    EXPECT_EQ(q->duration, 200.5);
    // The literal is in two pieces because the B of "Byte" would otherwise be read as one more hex
    // digit of the escape before it.
    EXPECT_EQ(s_store->record(20005)->title, "Bad\xEF\xBF\xBD"
                                             "Byte");
    EXPECT_FALSE(s_store->record(20008)) << "a track without a title";
    EXPECT_FALSE(s_store->record(999999));
    EXPECT_FALSE(s_store->lyrics(999999));
}

TEST_F(DumpStoreTest, TheDumpIsNeverWritten) {
    // The answers don't matter here; the calls make the store read the dump in both ways before
    // its bytes are compared.
    s_store->search(Query("love"), 100);
    s_store->lyrics(20001);
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two whole databases.
    EXPECT_TRUE(fileBytes(s_dump) == *s_dumpBytes);
    // SQLite puts these files beside a database for its write-ahead log or a rollback, so one of
    // them would betray a connection that did more than read.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        EXPECT_FALSE(fs::exists(s_dump.string() + suffix)) << suffix;
}

TEST_F(DumpStoreTest, ABuildCutShortGoesOnWhereItStopped) {
    const test::TempFolder cache;
    const fs::path index = cache.path() / "index.sqlite";
    std::vector<std::int64_t> early;
    {
        // Declared before the store so that it outlives it: the store may log through the sink
        // until it is destroyed.
        test::LogLines log;
        // Asked for before the store exists, or the first progress line could go by unnoticed.
        std::future<void> progress = log.next(": track ");
        DumpStore store({s_dump, index, 100}, log.sink());
        ASSERT_EQ(progress.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        store.stopIndexing();
        // Taken after indexing has stopped, so these ids can only come from the part indexed so
        // far; they are checked below against the track the next store resumes from.
        early = idsOf(store.search(Query("love"), 100));
    }
    test::LogLines log;
    DumpStore store({s_dump, index, 100}, log.sink());
    const std::string resumed = log.containing("goes on after track ");
    ASSERT_FALSE(resumed.empty());
    // The number follows the line's last space: "goes on after track 4200" gives 4200.
    const long reached = std::stol(resumed.substr(resumed.rfind(' ') + 1));
    EXPECT_GT(reached, 0);
    // Shows that the build really was cut short; a finished one would leave nothing to resume.
    EXPECT_LT(reached, generatedTracks);
    for (const std::int64_t id : early)
        EXPECT_LE(id, reached) << "answered from what was indexed";
    ASSERT_TRUE(store.waitUntilIndexed(std::chrono::seconds(120)));
    for (const char* word : {"love", "月", "o"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(idsOf(store.search(Query(word), 100)), idsOf(s_store->search(Query(word), 100)));
    }

    // A further store on the finished index has nothing left to do: it is ready without waiting
    // and logs no line.
    test::LogLines again;
    DumpStore complete({s_dump, index, 100}, again.sink());
    EXPECT_TRUE(complete.waitUntilIndexed(std::chrono::milliseconds(0)));
    EXPECT_TRUE(again.lines().empty());
}

TEST_F(DumpStoreTest, AForeignOrDamagedIndexIsSetAsideAndRebuilt) {
    const test::TempFolder other;
    // An empty file is a valid empty database to SQLite, so the tables can be created in it.
    const fs::path otherDump = other.write("other.sqlite", "");
    Database(otherDump, OpenMode::ReadWriteCreate)
        .exec("CREATE TABLE tracks (id INTEGER PRIMARY KEY, name, artist_name, album_name,"
              " duration, last_lyrics_id);"
              "CREATE TABLE lyrics (id INTEGER PRIMARY KEY, plain_lyrics, synced_lyrics,"
              " track_id, has_synced_lyrics, instrumental);"
              "INSERT INTO tracks VALUES (1, 'Only Song', 'Only Singer', '', 0, NULL)");
    // A sound index, but of another dump. The block below closes its store before the file is
    // copied.
    const fs::path builtForOther = other.path() / "built-for-other.sqlite";
    {
        DumpStore store({otherDump, builtForOther}, [](const std::string&) {});
        ASSERT_TRUE(store.waitUntilIndexed(std::chrono::seconds(60)));
    }
    struct Row {
        std::string name;
        // Puts the unusable file at the index path before the store opens it.
        std::function<void(const fs::path&)> make;
    };
    const Row rows[] = {
        {"no SQLite file", [](const fs::path& p) { std::ofstream(p) << "not a database"; }},
        {"another dump's index", [&](const fs::path& p) { fs::copy_file(builtForOther, p); }},
        {"another program's database",
         [](const fs::path& p) {
             Database(p, OpenMode::ReadWriteCreate).exec("CREATE TABLE meta (key, value)");
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const test::TempFolder cache;
        const fs::path index = cache.path() / "index.sqlite";
        r.make(index);
        test::LogLines log;
        DumpStore store({s_dump, index}, log.sink());
        EXPECT_NE(log.containing("is not used"), "");
        // The file found there is kept under another name, not deleted.
        EXPECT_TRUE(fs::exists(index.string() + ".broken"));
        ASSERT_TRUE(store.waitUntilIndexed(std::chrono::seconds(120)));
        EXPECT_EQ(idsOf(store.search(Query("love"), 100)),
                  idsOf(s_store->search(Query("love"), 100)));
    }
}

TEST(DumpStoreRefusal, ADumpWithoutTheExpectedTablesIsRefusedWithOneLine) {
    const test::TempFolder folder;
    // The connection closes before the path is returned, so the bytes compared later are those of
    // a finished file.
    const auto database = [&](const std::string& name, const std::string& sql) {
        const fs::path p = folder.path() / name;
        Database(p, OpenMode::ReadWriteCreate).exec(sql);
        return p;
    };
    // Complete, so that in the row using it only the tracks table is at fault.
    const std::string lyrics = "CREATE TABLE lyrics (id, plain_lyrics, synced_lyrics, track_id,"
                               " has_synced_lyrics, instrumental);";
    struct Row {
        std::string name;
        fs::path dump;
        std::string says;
    };
    const Row rows[] = {
        {"no such file", folder.path() / "missing.sqlite", "no such file"},
        {"no SQLite file", folder.write("text.sqlite", "just some text, long enough\n"),
         "cannot read the dump"},
        {"a column missing",
         database("noduration.sqlite", "CREATE TABLE tracks (id, name, artist_name, "
                                       "album_name, last_lyrics_id);" +
                                           lyrics),
         "its table tracks lacks duration"},
        {"two columns missing",
         database("nolyricsflags.sqlite",
                  "CREATE TABLE tracks (id, name, artist_name, album_name, duration, "
                  "last_lyrics_id); CREATE TABLE lyrics (id, plain_lyrics, synced_lyrics, "
                  "track_id);"),
         "its table lyrics lacks has_synced_lyrics, instrumental"},
        {"a table missing",
         database("nolyrics.sqlite", "CREATE TABLE tracks (id, name, artist_name, album_name, "
                                     "duration, last_lyrics_id);"),
         "it has no table lyrics"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A missing dump counts as empty before and after, which also catches a store that creates
        // the file with content.
        const std::string before = fs::exists(r.dump) ? fileBytes(r.dump) : "";
        try {
            DumpStore store({r.dump, folder.path() / "index.sqlite"}, [](const std::string&) {});
            // Reached only when the constructor didn't throw. An exception of another type isn't
            // caught below and fails the test as well.
            ADD_FAILURE() << "served";
        } catch (const DumpError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(r.says), std::string::npos) << what;
            EXPECT_NE(what.find(r.dump.string()), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
        EXPECT_EQ(fs::exists(r.dump) ? fileBytes(r.dump) : "", before);
        // The refusal must come before an index is begun. The rows share this path, so a file left
        // by one would show in the next too.
        EXPECT_FALSE(fs::exists(folder.path() / "index.sqlite"));
    }
}

} // namespace
} // namespace yuesheng::service
