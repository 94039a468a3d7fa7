// Keeping a store current: an update file and a newer dump change a served store so that it
// answers as a dump with those changes does, without a restart.

#include "dump/dump_store.h"
#include "dump/store_import.h"
#include "dump/store_update.h"
#include "dump/track_table.h"
#include "service/lyric_service.h"
#include "store/sqlite_db.h"

#include "support/same_answers.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <thread>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr long tracks = 800;

// One track as it should stand afterwards. lineOf turns it into a line of an update file and
// changeDump into database rows, so both routes start from the same values. A missing text becomes
// null in either form, which is not the same as an empty string.
struct Change {
    std::int64_t id;
    std::string title, artist, album;
    double duration;
    bool instrumental;
    std::optional<std::string> plain, synced;
};

// Renamed, lyrics gone, a new track, lyrics changed only, a title gone, instrumental.
const std::vector<Change> changes = {
    {10, "Brand New Title", "Fresh Singer", "Fresh Album", 201.5, false, "new\nwords",
     "[00:01.00] new\n[00:02.00] words"},
    {11, "Lost Words", "Nobody Now", "", 100, false, std::nullopt, std::nullopt},
    {50001, "Zebra Quokka", "月光 歌手", "Z", 180, false, "z", "[00:01.00]z"},
    {13, "", "Nameless", "", 0, false, "n", "[00:01.00] n"},
    {14, "Quiet Now", "Pianist", "", 61, true, std::nullopt, std::nullopt},
};

Json lineOf(const Change& c) {
    const auto orNull = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); };
    return {{"id", c.id},
            {"trackName", c.title},
            {"artistName", c.artist},
            {"albumName", c.album},
            {"duration", c.duration},
            {"instrumental", c.instrumental},
            {"plainLyrics", orNull(c.plain)},
            {"syncedLyrics", orNull(c.synced)}};
}

// The same changes made to a copy of the dump, as the public database makes them: a new
// lyrics row that the track's last_lyrics_id names.
void changeDump(const fs::path& dump, const std::vector<Change>& all, std::int64_t gone) {
    sqlite::Database db(dump, sqlite::OpenMode::ReadWrite);
    sqlite::Transaction t(db);
    // New lyrics ids go on from the highest one present, so they collide with no existing row;
    // without a highest one they start at 1.
    std::int64_t lyricsId = db.queryInt("SELECT max(id) FROM lyrics").value_or(0);
    sqlite::Statement lyrics = db.prepare(
        "INSERT INTO lyrics (id, plain_lyrics, synced_lyrics, track_id, has_synced_lyrics, "
        "instrumental) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    sqlite::Statement track =
        db.prepare("INSERT OR REPLACE INTO tracks (id, name, artist_name, album_name, duration, "
                   "last_lyrics_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const Change& c : all) {
        // Each change gets a lyrics row, even one with neither text. Track 11 loses its lyrics
        // because its last_lyrics_id then names a row whose texts are both NULL.
        ++lyricsId;
        lyrics.bind(1, lyricsId);
        // An absent text is bound as NULL explicitly, since SQLite's own reset leaves earlier
        // bindings in place and the statement is run once for each change.
        c.plain ? lyrics.bind(2, *c.plain) : lyrics.bindNull(2);
        c.synced ? lyrics.bind(3, *c.synced) : lyrics.bindNull(3);
        lyrics.bind(4, c.id).bind(5, c.synced && !c.synced->empty()).bind(6, c.instrumental).run();
        lyrics.reset();
        // With id unique, this replaces the row of tracks 10, 11, 13 and 14 whole and inserts
        // 50001; columns not named here take their defaults.
        track.bind(1, c.id).bind(2, c.title).bind(3, c.artist).bind(4, c.album);
        track.bind(5, c.duration).bind(6, lyricsId).run();
        track.reset();
    }
    // Zero means that no track is to go. The deletion shares the transaction with the changes, so
    // the dump gets all of them together.
    if (gone > 0)
        db.exec("DELETE FROM tracks WHERE id = " + std::to_string(gone));
    t.commit();
}

// The suite makes one dump and one store imported from it, and each test works on copies under
// names of its own, leaving the originals as they were for the next test. The main check serves
// two databases side by side, the updated store and a dump changed directly, and compares their
// answers over HTTP.
class StoreUpdateTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = new test::TempFolder;
        test::makeStandInDump(path("dump.sqlite"), tracks, 5);
        ImportOptions o;
        o.dump = path("dump.sqlite");
        o.store = path("store.sqlite");
        ASSERT_TRUE(importDump(o, [](const std::string&) {}).complete);
        fs::create_directories(path("lrc"));
        // Set before a service starts, so that whatever follows this variable writes its cache
        // inside the temporary folder; the 1 overwrites a value already in the environment.
        setenv("XDG_CACHE_HOME", path("cache").c_str(), 1);
    }
    static void TearDownTestSuite() { delete s_folder; }
    static fs::path path(const std::string& name) { return s_folder->path() / name; }

    // The database may be a store or a plain dump. There is no upstream, so the answers compared
    // come from local data. The wait for the index is an EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    static std::unique_ptr<test::LocalLyricService> serve(const fs::path& database) {
        ServiceOptions o;
        o.folder = path("lrc");
        o.upstream.reset();
        o.database = database;
        auto s = std::make_unique<test::LocalLyricService>(o, [](const std::string&) {});
        EXPECT_TRUE(s->service().dump()->waitUntilIndexed(std::chrono::seconds(60)));
        return s;
    }

    // Every track by id, and searches for the names old and new.
    static void expectSameAnswers(test::LocalLyricService& want, test::LocalLyricService& got) {
        for (std::int64_t id = 1; id <= tracks; ++id)
            test::expectSameAnswer(want, got, "/api/get/" + std::to_string(id));
        // Only 50001 is new here; the other changed ids were already covered by the loop above.
        for (const Change& c : changes)
            test::expectSameAnswer(want, got, "/api/get/" + std::to_string(c.id));
        // These words reach old and new titles, a Chinese artist name, and track 13 through its
        // artist, as its title is empty. The single letter and the common word make for broader
        // searches. Both search routes get the same words under their own parameter names.
        for (const char* q : {"brand new title", "zebra", "quokka", "月光", "lost words", "quiet",
                              "o", "love", "nameless"}) {
            test::expectSameAnswer(want, got, "/api/search?" + test::formEncoded({{"q", q}}));
            test::expectSameAnswer(want, got, "/lyric.so?" + test::formEncoded({{"query", q}}));
        }
        test::expectSameAnswer(want, got,
                               "/api/get?track_name=Brand+New+Title&artist_name=fresh+singer");
    }

    static inline test::TempFolder* s_folder = nullptr;
};

TEST_F(StoreUpdateTest, AnUpdateFileChangesAServedStoreAsTheDumpWithThoseChangesAnswers) {
    fs::copy_file(path("store.sqlite"), path("updated.sqlite"));
    fs::copy_file(path("dump.sqlite"), path("changed.sqlite"));
    changeDump(path("changed.sqlite"), changes, 0);
    const auto served = serve(path("updated.sqlite"));
    const auto reference = serve(path("changed.sqlite"));
    // The new track is asked for while it is still absent, so the later comparison also shows that
    // this miss does not outlast the update.
    ASSERT_EQ(httplib::Client("127.0.0.1", served->port()).Get("/api/get/50001")->status, 404);
    // Each read once before the change, so that what the readers keep of them must be
    // passed over after it.
    for (const Change& c : changes)
        httplib::Client("127.0.0.1", served->port()).Get("/api/get/" + std::to_string(c.id));

    std::ofstream file(path("changes.jsonl"), std::ios::binary);
    // The file's lines are: 1 a change, 2 broken JSON, 3 a change, 4 without an id, 5 blank, 6 to
    // 8 changes, 9 with a number for its title. That makes five applied and three broken; the
    // blank line counts in the numbering but not as broken.
    file << lineOf(changes[0]).dump() << "\n{not json\n"
         << lineOf(changes[1]).dump() << "\n"
         << R"({"trackName": "no id", "artistName": "x", "albumName": ""})"
         << "\n\n";
    for (std::size_t i = 2; i < changes.size(); ++i)
        file << lineOf(changes[i]).dump() << "\n";
    file << R"({"id": 5, "trackName": 5, "artistName": "x", "albumName": ""})"
         << "\n";
    // Closed before the update reads it, so that no line is still in the stream's buffer.
    file.close();
    std::vector<std::string> log;
    const UpdateSummary s = applyUpdateFile(path("updated.sqlite"), path("changes.jsonl"),
                                            [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(s.applied, static_cast<std::int64_t>(changes.size()));
    EXPECT_EQ(s.broken, 3);
    ASSERT_EQ(log.size(), 3u);
    for (const auto& [line, number] : {std::pair{0, "line 2:"}, {1, "line 4:"}, {2, "line 9:"}})
        EXPECT_NE(log[line].find(number), std::string::npos) << log[line];

    expectSameAnswers(*reference, *served);
}

TEST_F(StoreUpdateTest, ANewerDumpBringsAServedStoreUpToDateByWhatChanged) {
    fs::copy_file(path("store.sqlite"), path("refreshed.sqlite"));
    fs::copy_file(path("dump.sqlite"), path("newer.sqlite"));
    changeDump(path("newer.sqlite"), changes, 20);
    const auto served = serve(path("refreshed.sqlite"));
    const auto reference = serve(path("newer.sqlite"));
    const std::int64_t blocksBefore =
        sqlite::Database(path("refreshed.sqlite"), sqlite::OpenMode::ReadOnly)
            .queryInt("SELECT count(*) FROM blocks")
            .value_or(0);

    ImportOptions o;
    o.dump = path("newer.sqlite");
    o.store = path("refreshed.sqlite");
    o.batchTracks = 100;
    std::vector<std::string> log;
    const ImportSummary s = importDump(o, [&](const std::string& l) { log.push_back(l); });
    EXPECT_TRUE(s.complete);
    // Six tracks differ, but the count is five: track 20, which is gone from the newer dump, is
    // not among the entries.
    EXPECT_EQ(s.entries, static_cast<std::int64_t>(changes.size())) << "only what changed";
    sqlite::Database store(path("refreshed.sqlite"), sqlite::OpenMode::ReadOnly);
    // Each change may add at most one block, so an import that appended fresh blocks for the
    // unchanged tracks as well would fail here.
    EXPECT_LE(store.queryInt("SELECT count(*) FROM blocks").value_or(0),
              blocksBefore + static_cast<std::int64_t>(changes.size()));
    TrackTable stored(store, "main", loadTrackDictionary(store));
    EXPECT_FALSE(stored.find(20)) << "gone from the dump";

    expectSameAnswers(*reference, *served);
    // Again: nothing more to do.
    EXPECT_EQ(importDump(o, [](const std::string&) {}).entries, 0);
}

TEST_F(StoreUpdateTest, AnUpdateWaitsOutAMomentWhenTheStoreIsBusy) {
    fs::copy_file(path("store.sqlite"), path("busy.sqlite"));
    std::ofstream(path("one.jsonl"), std::ios::binary) << lineOf(changes[0]).dump() << "\n";
    // A writer that keeps even readers out (as a checkpoint or a recovery does) for a moment.
    std::promise<void> locked;
    std::thread writer([&] {
        sqlite::Database db(path("busy.sqlite"), sqlite::OpenMode::ReadWrite);
        db.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                "INSERT OR REPLACE INTO meta VALUES ('busy', '1')");
        // Signalled only once the lock is held, so the update below is sure to meet a locked
        // store.
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // In exclusive locking mode SQLite keeps its file locks past the commit. They go when db
        // is closed at the end of this lambda.
        db.exec("COMMIT");
    });
    locked.get_future().wait();
    std::optional<UpdateSummary> s;
    std::string error;
    // An exception is caught and kept as text so that the join below is reached; destroying a
    // std::thread that is still joinable ends the program.
    try {
        s = applyUpdateFile(path("busy.sqlite"), path("one.jsonl"), [](const std::string&) {});
    } catch (const std::exception& e) {
        error = e.what();
    }
    writer.join();
    EXPECT_EQ(error, "");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->applied, 1);
}

} // namespace
} // namespace yuesheng::service
