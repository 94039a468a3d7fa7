// Lyrics of the dump past the bound one answer may hold (a hostile or broken row): answered
// as none, with a line saying which track and how large, while the rest of the record and
// lyrics within the bound are answered as ever.
#include "dump/dump_lyrics.h"
#include "dump/dump_store.h"

#include "store/sqlite_db.h"
#include "support/log_lines.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

// A text of exactly n bytes (n even) that SQLite makes without the test holding it.
std::string textOf(std::int64_t n, const char* start = "") {
    return "'" + std::string(start) + "' || substr(hex(zeroblob(" + std::to_string(n / 2) + ")), " +
           std::to_string(std::string_view(start).size() + 1) + ")";
}

TEST(DumpLyrics, LyricsPastTheBoundAreAnsweredAsNoneWithALine) {
    const test::TempFolder root;
    const std::filesystem::path dump = root.path() / "dump.sqlite";
    test::makeStandInDump(dump, 100);
    struct Row {
        const char* name;
        std::int64_t syncedBytes, plainBytes;
        bool lrc, plain;
    };
    const Row rows[] = {
        {"synced lyrics of 50 MB", 50'000'000, 100, false, true},
        {"plain lyrics past the bound", 1000, maxLyricsBytes + 2, true, false},
        {"both at the bound", maxLyricsBytes, maxLyricsBytes, true, true},
    };
    {
        sqlite::Database db(dump, sqlite::OpenMode::ReadWrite);
        std::int64_t id = 900000;
        for (const Row& row : rows) {
            ++id;
            db.exec("INSERT INTO tracks (id, name, artist_name, album_name, duration, "
                    "last_lyrics_id) VALUES (" +
                    std::to_string(id) + ", 'Giant', 'Row', '', 100, " + std::to_string(id) + ")");
            db.exec("INSERT INTO lyrics (id, plain_lyrics, synced_lyrics, track_id, "
                    "has_synced_lyrics, instrumental) VALUES (" +
                    std::to_string(id) + ", " + textOf(row.plainBytes) + ", " +
                    textOf(row.syncedBytes, "[00:01.00]") + ", " + std::to_string(id) + ", 1, 0)");
        }
    }
    test::LogLines log;
    DumpStore store({dump, root.path() / "index.sqlite"}, log.sink());
    ASSERT_TRUE(store.waitUntilIndexed(std::chrono::seconds(60))); // its lines logged
    std::int64_t id = 900000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++id;
        const std::size_t linesBefore = log.lines().size();
        const std::optional<SongLyrics> lyrics = store.lyrics(id);
        ASSERT_TRUE(lyrics);
        ASSERT_TRUE(store.record(id)) << "the record is answered all the same";
        EXPECT_EQ(lyrics->lrc.size(), row.lrc ? static_cast<std::size_t>(row.syncedBytes) : 0);
        EXPECT_EQ(lyrics->plain.has_value(), row.plain);
        const std::vector<std::string> lines = log.lines();
        const std::size_t past = !row.lrc || !row.plain;
        ASSERT_EQ(lines.size(), linesBefore + past);
        if (past) {
            EXPECT_NE(lines.back().find("track " + std::to_string(id)), std::string::npos)
                << lines.back();
        }
    }
}

} // namespace
} // namespace yuesheng::service
