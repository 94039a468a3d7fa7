// The import's lyrics step reads the dump's lyrics in their own order and stages them by
// the tracks' places: the blocks still hold the tracks in order of artist and title, the
// same whatever the partitions and threads, and each track's flags and lyrics row are the
// dump's.

#include "dump/block_reader.h"
#include "dump/store_file.h"
#include "dump/store_import.h"
#include "dump/track_table.h"
#include "dump/zstd_codec.h"
#include "store/sqlite_db.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <thread>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

constexpr int tracks = 60;

// Names, ids and lyrics rows each in an order of their own: the lyrics' ids are shuffled
// against the tracks', and the artists and titles against both. Among them an older version
// now and then, two tracks of one lyrics row, a row the dump lacks, an instrumental, and a
// track without lyrics.
void makeDump(const fs::path& file) {
    sqlite::Database db(file, sqlite::OpenMode::ReadWriteCreate);
    db.exec("CREATE TABLE tracks (id INTEGER PRIMARY KEY, name TEXT, artist_name TEXT, "
            "album_name TEXT, duration FLOAT, last_lyrics_id INTEGER);"
            "CREATE TABLE lyrics (id INTEGER PRIMARY KEY, plain_lyrics TEXT, synced_lyrics TEXT, "
            "track_id INTEGER, has_synced_lyrics BOOLEAN, instrumental BOOLEAN);");
    std::mt19937 rng(11);
    std::vector<int> lyricsIds(2 * tracks + 1);
    std::iota(lyricsIds.begin(), lyricsIds.end(), 100);
    std::shuffle(lyricsIds.begin(), lyricsIds.end(), rng);
    sqlite::Statement track = db.prepare("INSERT INTO tracks VALUES (?1, ?2, ?3, '', 200, ?4)");
    sqlite::Statement lyrics = db.prepare("INSERT INTO lyrics VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    sqlite::Transaction t(db);
    for (int i = 1; i <= tracks; ++i) {
        const int current = lyricsIds[std::size_t(i)], older = lyricsIds[std::size_t(tracks + i)];
        const std::string line = "line " + std::to_string(rng() % 1000) + " of song " +
                                 std::to_string(i) + " sung again and again";
        const std::string plain = line + "\n\n" + line + " once more\n" + line;
        const std::string synced =
            "[00:01.00] " + line + "\n[00:02.50] " + line + " once more\n[00:04.00] " + line;
        track.bind(1, i * 3)
            .bind(2, "Song " + std::to_string(rng() % 7))
            .bind(3, "Artist " + std::to_string(rng() % 5));
        if (i == 40)
            track.bindNull(4);
        else
            track.bind(4, i == 20 ? 9999 : i == 11 ? lyricsIds[10] : current);
        track.run();
        track.reset();
        const auto put = [&](int id, const char* p, const std::string& s, bool synced) {
            lyrics.bind(1, id).bind(4, i * 3).bind(5, synced ? 1 : 0).bind(6, i == 30 ? 1 : 0);
            p ? lyrics.bind(2, std::string(p)) : lyrics.bindNull(2);
            s.empty() ? lyrics.bindNull(3) : lyrics.bind(3, s);
            lyrics.run();
            lyrics.reset();
        };
        if (i == 30)
            put(current, nullptr, "", false);
        else if (i % 4 == 0)
            put(current, plain.c_str(), "", false);
        else
            put(current, plain.c_str(), synced, true);
        if (i % 7 == 0)
            put(older, "an older version", "[00:01.00] an older version", true);
    }
    t.commit();
}

struct Made {
    std::vector<std::string> blocks;        // compressed, in order
    std::vector<std::int64_t> entryOrder;   // the tracks of the entries, block after block
    std::vector<std::string> tracksColumns; // id|bits|lyrics_id, and the block's place
};

Made imported(const fs::path& dump, const fs::path& store, std::size_t partitionTracks,
              std::size_t threads) {
    ImportOptions o;
    o.dump = dump;
    o.store = store;
    o.blockBytes = 1024;
    o.partitionTracks = partitionTracks;
    o.threads = threads;
    EXPECT_TRUE(importDump(o, [](const std::string&) {}).complete);
    EXPECT_FALSE(fs::exists(store.string() + ".staging")) << "the staging files are gone";
    sqlite::Database db(store, sqlite::OpenMode::ReadOnly);
    Made m;
    ZstdDecompressor d(loadDictionary(db));
    sqlite::Statement blocks = db.prepare("SELECT id, data FROM blocks ORDER BY id");
    std::map<std::int64_t, std::size_t> place;
    while (blocks.step()) {
        place[blocks.columnInt(0)] = m.blocks.size();
        m.blocks.emplace_back(blocks.columnView(1));
        std::string content;
        d.decompress(m.blocks.back(), content, maxBlockBytes);
        for (const std::int64_t id : entryIds(content))
            m.entryOrder.push_back(id);
    }
    // The tracks as the store keeps them once the import is done: packed.
    TrackTable tracks(db, "main", loadTrackDictionary(db));
    for (const std::int64_t id : tracks.idsIn(0, std::numeric_limits<std::int64_t>::max())) {
        const std::optional<TrackView> t = tracks.find(id);
        EXPECT_TRUE(t) << id;
        if (!t)
            continue;
        m.tracksColumns.push_back(std::to_string(t->id) + "|" + std::to_string(t->bits) + "|" +
                                  (t->lyricsId ? std::to_string(*t->lyricsId) : "-") + "|" +
                                  (t->block ? std::to_string(place[*t->block]) : "-"));
    }
    return m;
}

TEST(LyricsStaging, BlocksHoldTheTracksInArtistAndTitleOrderWhateverTheDumpsOrder) {
    test::TempFolder folder;
    const fs::path dump = folder.path() / "dump.sqlite";
    makeDump(dump);
    sqlite::Database db(dump, sqlite::OpenMode::ReadOnly);
    std::vector<std::int64_t> byNames, byRows;
    for (const char* order : {"t.artist_name, t.name, t.id", "l.id"}) {
        sqlite::Statement st = db.prepare(
            std::string("SELECT t.id FROM tracks t JOIN lyrics l ON l.id = t.last_lyrics_id "
                        "WHERE l.plain_lyrics IS NOT NULL OR l.synced_lyrics IS NOT NULL "
                        "ORDER BY ") +
            order);
        std::vector<std::int64_t>& ids = byNames.empty() ? byNames : byRows;
        while (st.step())
            ids.push_back(st.columnInt(0));
    }
    ASSERT_NE(byNames, byRows) << "the dump's rows are in an order of their own";
    // The flags and lyrics row of each track as the dump has them.
    std::vector<std::string> dumpColumns;
    sqlite::Statement flags = db.prepare("SELECT t.id, (ifnull(l.has_synced_lyrics, 0) != 0) | 2 * "
                                         "(ifnull(l.instrumental, 0) != 0), "
                                         "ifnull(l.id, '-') FROM tracks t LEFT JOIN lyrics l ON "
                                         "l.id = t.last_lyrics_id ORDER BY t.id");
    while (flags.step())
        dumpColumns.push_back(flags.columnText(0) + "|" + flags.columnText(1) + "|" +
                              flags.columnText(2));

    struct Row {
        const char* name;
        std::size_t partitionTracks, threads;
    };
    const std::vector<Row> rows = {{"one partition, one thread", 1 << 16, 1},
                                   {"partitions of 7 tracks", 7, 4},
                                   {"a partition a track", 1, 2}};
    std::optional<Made> first;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Made m = imported(dump, folder.path() / (std::string(r.name) + ".sqlite"),
                                r.partitionTracks, r.threads);
        EXPECT_EQ(m.entryOrder, byNames);
        EXPECT_GT(m.blocks.size(), 5u);
        ASSERT_EQ(m.tracksColumns.size(), dumpColumns.size());
        for (std::size_t i = 0; i < dumpColumns.size(); ++i)
            EXPECT_TRUE(m.tracksColumns[i].starts_with(dumpColumns[i] + "|"))
                << m.tracksColumns[i] << " against the dump's " << dumpColumns[i];
        if (!first)
            first = m;
        EXPECT_EQ(m.blocks, first->blocks) << "the same blocks, byte for byte";
        EXPECT_EQ(m.tracksColumns, first->tracksColumns);
    }
}

// Records staged from several threads at once, with buffers small enough that each thread
// writes many of its own (1 KB: 128 MB over 2^17 partitions), come back whole from every
// partition, also after a checkpoint and a run that goes on from it.
TEST(LyricsStaging, RecordsAddedFromManyThreadsComeBackWhole) {
    test::TempFolder folder;
    const fs::path staged = folder.path() / "staging";
    constexpr std::size_t partitions = 1 << 17, used = 3, perThread = 3000, threads = 4;
    std::vector<std::set<std::string>> added(used);
    {
        StagingFiles files(staged, partitions);
        ASSERT_TRUE(files.resume().empty());
        // Each thread's records, by partition: rank % used.
        std::vector<std::vector<std::pair<std::size_t, std::string>>> records(threads);
        for (std::size_t t = 0; t < threads; ++t)
            for (std::size_t i = 0; i < perThread; ++i) {
                const auto rank = static_cast<std::uint32_t>(t * perThread + i);
                std::string r;
                appendStaged(r, rank, HasEntry, std::string(i % 50 + 1, char('a' + t)));
                added[rank % used].insert(r);
                records[t].emplace_back(rank % used, std::move(r));
            }
        {
            std::vector<std::jthread> adding;
            for (std::size_t t = 0; t < threads; ++t)
                adding.emplace_back([&files, &records, t] {
                    for (const auto& [partition, r] : records[t])
                        files.add(partition, r);
                });
        }
        files.checkpoint({{0, 1}}, 0, true);
    }
    StagingFiles again(staged, partitions);
    ASSERT_EQ(again.resume().size(), 1u);
    EXPECT_TRUE(again.complete());
    for (std::size_t p = 0; p < used; ++p) {
        SCOPED_TRACE(p);
        const std::string content = again.content(p);
        std::set<std::string> back;
        for (const StagedTrack& t : stagedByRank(content))
            back.emplace(t.record);
        EXPECT_EQ(back, added[p]);
    }
}

// The blocks step reads each partition into the buffers of the one before: a large one, then
// a small one and an empty one, each gives its own records and nothing of the one before.
TEST(LyricsStaging, BuffersKeptFromPartitionToPartitionHoldEachOnesOwn) {
    test::TempFolder folder;
    StagingFiles files(folder.path() / "staging", 3);
    ASSERT_TRUE(files.resume().empty());
    for (std::uint32_t rank = 0; rank < 3000; ++rank) {
        std::string r;
        appendStaged(r, rank, HasEntry, std::string(rank % 90 + 1, char('a' + rank % 26)));
        files.add(rank < 2990 ? 0 : 1, r);
    }
    files.checkpoint({{0, 1}}, 3000, true);
    StagingFiles::Reading reading;
    for (const std::size_t p : {0, 1, 2, 0}) {
        SCOPED_TRACE(p);
        files.content(p, reading);
        EXPECT_EQ(reading.content, files.content(p));
        EXPECT_EQ(stagedByRank(reading.content).size(), p == 0 ? 2990u : p == 1 ? 10u : 0u);
    }
}

// Staging left by an import that kept the records plain, not in frames, is staged afresh,
// not read as damaged frames.
TEST(LyricsStaging, PlainRecordsOfAnImportBeforeAreStagedAfresh) {
    test::TempFolder folder;
    const fs::path staged = folder.path() / "staging";
    fs::create_directories(staged);
    std::string record;
    appendStaged(record, 0, HasEntry, "an entry");
    std::ofstream(staged / "partition-0", std::ios::binary) << record;
    std::ofstream(staged / "checkpoint") << "1 1 1 1\n0 10\n"
                                         << record.size() << "\n"; // as it was: complete, one range
    StagingFiles files(staged, 1);
    EXPECT_TRUE(files.resume().empty());
    EXPECT_FALSE(files.complete());
    EXPECT_FALSE(fs::exists(staged / "partition-0"));
}

} // namespace
} // namespace yuesheng::service
