// The compact store's packed tracks: every field comes back as it went in, and the table
// keeps each track findable in its block as tracks are written in, between and taken out.

#include "dump/dump_index.h"
#include "dump/track_pack.h"
#include "dump/track_table.h"
#include "store/query.h"
#include "store/sqlite_db.h"

#include "support/leaf_pages.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <unordered_map>

namespace yuesheng::service {
namespace {

// Both the packing test and the table test compare through this, so a field added to StoredTrack
// has to be added here or neither will notice it being lost.
void expectSame(const TrackView& got, const StoredTrack& want) {
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.artist, want.artist);
    EXPECT_EQ(got.album, want.album);
    // Compared by their bits: with ==, -0.0 would pass for 0.0, and a NaN would not equal even
    // itself.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.duration),
              std::bit_cast<std::uint64_t>(want.duration))
        << got.duration << " for " << want.duration;
    EXPECT_EQ(got.bits, want.bits);
    EXPECT_EQ(got.block, want.block);
    EXPECT_EQ(got.lyricsId, want.lyricsId);
}

TEST(TrackPack, EveryFieldComesBackBitForBit) {
    struct Row {
        std::string name;
        StoredTrack track;
    };
    const std::string nul("a\0b", 3);
    const std::vector<Row> rows = {
        {"whole seconds", {1, "Song", "Singer", "Album", 241, 1, 66294, 1}},
        {"milliseconds", {2, "慢开", "沈乐关", "新走唱月雨", 233.453, 3, 7, 90}},
        {"a duration no whole count of milliseconds gives", {3, "x", "y", "z", 1.0 / 3, 0, 1, 91}},
        {"zero, no lyrics", {5, "x", "y", "", 0, 0, std::nullopt, std::nullopt}},
        {"negative zero", {6, "x", "y", "", -0.0, 0, std::nullopt, 95}},
        {"negative", {7, "x", "y", "", -12.5, 0, std::nullopt, 96}},
        {"not a number", {8, "x", "y", "", std::nan(""), 0, std::nullopt, 97}},
        {"past any track's length", {9, "x", "y", "", 1e300, 0, 2, 97}},
        {"empty names", {10, "", "", "", 1, 0, 2, 98}},
        {"a NUL and bytes no UTF-8", {11, nul, "\xFF\xFE", nul, 1, 0, 2, 99}},
        {"a dump row before its track", {12, "x", "y", "z", 1, 0, 3, 2}},
        {"an id far on, a row from an update", {1 << 30, "x", "y", "z", 1, 2, 4, std::nullopt}},
        {"a row far on", {(1 << 30) + 1, "x", "y", "z", 1, 2, 4, std::int64_t{1} << 40}},
        {"the largest id", {std::numeric_limits<std::int64_t>::max(), "x", "y", "z", 1, 0, 5, 1}},
    };
    std::vector<StoredTrack> tracks;
    for (const Row& r : rows)
        tracks.push_back(r.track);
    tracks.insert(tracks.end() - 1, {{(1 << 30) + 2, "x", "far", "z", 1, 0, 0, 1},
                                     {(1 << 30) + 3, "x", "y", "z", 1, 0,
                                      std::numeric_limits<std::int64_t>::max(), 1},
                                     {(1 << 30) + 4, "x", "no block", "z", 1, 0, 9, 1}});
    // The store's artists: some of the tracks' (one of them twice), whose lyrics blocks lie
    // before, after or far from the tracks' own, or none; the others' kept in the block.
    auto artists = std::make_shared<TrackNames>();
    artists->add("Singer", 66300);
    artists->add("y", 3);
    artists->add("far", std::numeric_limits<std::int64_t>::max());
    artists->add("no block", -1);
    artists->add("\xFF\xFE", 0);
    // And albums: an empty one, one with a NUL, most tracks' "z"; "Album" in the block.
    auto albums = std::make_shared<TrackNames>();
    albums->add("", -1);
    albums->add(nul, -1);
    albums->add("z", -1);
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "artists and albums kept apart" : "all in the block");
        const std::string content =
            packTracks(tracks, kept ? artists.get() : nullptr, kept ? albums.get() : nullptr);
        PackedTracks packed;
        packed.parse(content, kept ? artists : nullptr, kept ? albums : nullptr);
        ASSERT_EQ(packed.size(), tracks.size());
        for (const StoredTrack& t : tracks) {
            SCOPED_TRACE(t.id);
            const std::optional<std::size_t> at = packed.find(t.id);
            ASSERT_TRUE(at);
            expectSame(packed.at(*at), t);
        }
        for (const std::int64_t absent : {0, 4, 13, (1 << 30) - 1})
            EXPECT_FALSE(packed.find(absent)) << absent;

        // Cut anywhere, it is refused, never read past its end.
        for (std::size_t cut = 0; cut < content.size(); ++cut) {
            PackedTracks damaged;
            const std::string part = content.substr(0, cut);
            EXPECT_THROW(damaged.parse(part, artists, albums), std::runtime_error)
                << "cut at " << cut;
        }
        if (kept) {
            EXPECT_EQ(content.find("Singer"), std::string::npos) << "kept once, apart";
            EXPECT_NE(content.find("Album"), std::string::npos) << "not kept apart";
            PackedTracks fewer;
            EXPECT_THROW(fewer.parse(content, std::make_shared<TrackNames>(), albums),
                         std::runtime_error)
                << "an artist past the store's";
            EXPECT_THROW(fewer.parse(content, artists, std::make_shared<TrackNames>()),
                         std::runtime_error)
                << "an album past the store's";
        }
    }
}

// A block as a store of hundreds of thousands of names packs it: numbers past any small
// width beside small ones, lyrics blocks near their artist's and far, a long tail of
// durations, ids past 2^32 with gaps, and tracks of an update (no dump row, names of no
// table) between.
TEST(TrackPack, ABlockOfABigStoreComesBackBitForBit) {
    auto artists = std::make_shared<TrackNames>();
    auto albums = std::make_shared<TrackNames>();
    for (int k = 1; k <= 200000; ++k) {
        albums->add("album " + std::to_string(k), -1);
        if (k <= 70000)
            artists->add("artist " + std::to_string(k), k % 7 == 0 ? -1 : 3 * k);
    }
    std::mt19937_64 rng(9);
    std::vector<StoredTrack> tracks;
    std::int64_t id = (std::int64_t{1} << 32) - 3;
    const double durations[] = {0, 1e300, 233.453, 180, 181, 1.0 / 3, 4000, -1};
    for (int i = 0; i < 64; ++i) {
        id += 1 + (i % 9 == 0 ? static_cast<std::int64_t>(rng() % 100000) : 0);
        const int artist = i % 5 == 0 ? 1 + i : 70000 - i * 97;
        const int album = i % 3 == 0 ? 1 + i : 200000 - i;
        const bool update = i % 11 == 4;
        StoredTrack t{id,
                      "title " + std::to_string(rng() % 1000),
                      update ? "a singer of no table" : "artist " + std::to_string(artist),
                      update ? "an album of no table" : "album " + std::to_string(album),
                      i % 4 == 0 ? durations[i / 4 % std::size(durations)]
                                 : 100 + static_cast<double>(rng() % 300),
                      i % 3,
                      std::nullopt,
                      std::nullopt};
        if (i % 13 != 6)
            t.block = 3 * artist + (i % 6 == 0 ? static_cast<std::int64_t>(rng() % 5000) - 2500
                                               : static_cast<std::int64_t>(rng() % 3));
        if (!update)
            t.lyricsId = id + 100000 + i / 2;
        tracks.push_back(std::move(t));
    }
    const TrackNames artistNumbers = artists->numbered(), albumNumbers = albums->numbered();
    const std::string content = packTracks(tracks, &artistNumbers, &albumNumbers);
    PackedTracks packed;
    packed.parse(content, artists, albums);
    ASSERT_EQ(packed.size(), tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        SCOPED_TRACE(tracks[i].id);
        ASSERT_EQ(packed.find(tracks[i].id), i);
        expectSame(packed.at(i), tracks[i]);
    }
    for (std::size_t cut = 0; cut < textsAt(content); ++cut) {
        PackedTracks damaged;
        EXPECT_THROW(damaged.parse(content.substr(0, cut), artists, albums), std::runtime_error)
            << "cut at " << cut;
    }
}

TEST(TrackPack, NamesComeBackFromTheirPiecesWithTheirBlocks) {
    TrackNames names;
    const std::string nul("a\0b", 3);
    const std::vector<std::pair<std::string, std::int64_t>> kept = {
        {"Singer", 5},
        {"", -1},
        {nul, 0},
        {"沈乐关", std::numeric_limits<std::int64_t>::max()},
        {"\xFF", std::numeric_limits<std::int64_t>::min()}};
    for (const auto& [name, block] : kept)
        names.add(name, block);
    // Two pieces, cut after the second.
    const std::string first = packNames(names, 1, 3), second = packNames(names, 3, 6);
    TrackNames back(false);
    unpackNames(first, back);
    unpackNames(second, back);
    ASSERT_EQ(back.size(), kept.size());
    for (std::size_t k = 1; k <= kept.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(back.name(k), kept[k - 1].first);
        EXPECT_EQ(back.block(k), kept[k - 1].second);
    }
    EXPECT_EQ(names.numbered().find(nul), 3u);
    EXPECT_EQ(names.find("none such"), 0u);
    EXPECT_THROW(back.find("Singer"), std::logic_error) << "not numbered";
    for (std::size_t cut = 0; cut < second.size(); ++cut) {
        TrackNames damaged;
        EXPECT_THROW(unpackNames(second.substr(0, cut), damaged), std::runtime_error) << cut;
    }
}

TEST(TrackPack, NamesSettledOnTheirPagesReadTheSameAndStayPut) {
    // Past a huge page, as a store's are.
    TrackNames names(false);
    const std::size_t count = 200000;
    for (std::size_t k = 1; k <= count; ++k)
        names.add("name " + std::to_string(k), static_cast<std::int64_t>(k) - 2);
    names.settle();
    const TrackNames moved = std::move(names);
    for (const std::size_t k : {std::size_t{1}, std::size_t{2}, count / 2, count}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(moved.name(k), "name " + std::to_string(k));
        EXPECT_EQ(moved.block(k), static_cast<std::int64_t>(k) - 2);
    }
    EXPECT_EQ(moved.size(), count);
    TrackNames settled = moved.numbered();
    settled.settle();
    EXPECT_EQ(settled.find("name 7"), 7u);
    EXPECT_THROW(settled.add("more", 1), std::logic_error);
}

// Names found by their bytes, not by their hashes: two whose hashes' high halves agree (which
// a look compares first) and that look first in the same one of a small table's 16 slots;
// names that differ by a byte, an empty one and one with a NUL; each found as its own
// number, in a small table and in one grown into or reserved for many names.
TEST(TrackPack, NamesFoundByNumberEvenWhereTheirHashesAgree) {
    const auto hash = [](std::string_view s) { return std::hash<std::string_view>{}(s); };
    std::vector<std::string> many;
    std::unordered_map<std::uint64_t, std::size_t> seen; // high half and slot of 16, to its name
    std::string alike[2];
    for (std::size_t i = 0; alike[0].empty(); ++i) {
        many.push_back("singer " + std::to_string(i));
        const std::uint64_t h = hash(many.back());
        if (const auto [at, fresh] = seen.emplace((h >> 32) << 4 | (h & 15), i); !fresh) {
            alike[0] = many[at->second];
            alike[1] = many.back();
        }
    }
    const std::vector<std::string> few = {
        alike[0], "", std::string("a\0b", 3), std::string("a\0c", 3), "a", alike[1]};
    struct Case {
        const char* label;
        const std::vector<std::string>* kept;
        bool reserved;
    };
    for (const auto& [label, kept, reserved] :
         {Case{"few", &few, false}, Case{"many grown", &many, false},
          Case{"many reserved", &many, true}}) {
        SCOPED_TRACE(label);
        TrackNames names;
        if (reserved)
            names.reserve(kept->size());
        for (std::size_t k = 1; k <= kept->size(); ++k) {
            ASSERT_EQ(names.find((*kept)[k - 1]), 0u) << k;
            ASSERT_EQ(names.add((*kept)[k - 1], -1), k);
        }
        std::size_t wrong = 0;
        for (std::size_t k = 1; k <= kept->size(); ++k)
            wrong += names.find((*kept)[k - 1]) != k;
        EXPECT_EQ(wrong, 0u);
        for (const std::string_view none :
             {std::string_view("a\0", 2), std::string_view("b"), std::string_view("singer -1")})
            EXPECT_EQ(names.find(none), 0u) << none;
    }
}

// The texts of a block in a bare frame: shorter by zstd's magic number at least, read as the
// content went in, refused by a reader of whole frames, and refused cut anywhere.
TEST(TrackPack, TextsKeptInABareFrameComeBackOnlyAsBare) {
    std::vector<StoredTrack> tracks;
    for (std::int64_t id = 1; id <= 32; ++id)
        tracks.push_back({id, "Song " + std::to_string(id * 7), "Singer", "Album", 200, 0, id, id});
    const std::string content = packTracks(tracks);
    const auto dictionary = std::make_shared<ZstdDictionary>(std::string(), 19, 4096);
    ZstdCompressor bare(dictionary, subBlockBytes, ZstdFrames::Bare), whole(dictionary);
    const std::string stored = storedTracks(bare, content);
    EXPECT_LE(stored.size() + 4, storedTracks(whole, content).size());
    ZstdDecompressor reader(dictionary, ZstdFrames::Bare), wholeReader(dictionary);
    std::string back, texts;
    readStoredTracks(reader, stored, back, texts);
    EXPECT_EQ(back, content);
    EXPECT_THROW(readStoredTracks(wholeReader, stored, back, texts), std::runtime_error);
    for (std::size_t cut = textsAt(stored); cut < stored.size(); ++cut)
        EXPECT_THROW(readStoredTracks(reader, stored.substr(0, cut), back, texts),
                     std::runtime_error)
            << "cut at " << cut;
}

// Rows of many sizes appended in key order, as the import writes them: each lands on the
// page the fill says, for the import cuts its blocks by it.
TEST(TrackPageFill, TellsThePageSqlitePutsEachRowOn) {
    test::TempFolder folder;
    sqlite::Database db(folder.path() / "store.sqlite", sqlite::OpenMode::ReadWriteCreate);
    db.exec(trackTables);
    TrackPageFill fill(static_cast<std::size_t>(db.queryInt("PRAGMA page_size").value()));
    std::mt19937_64 rng(3);
    // Keys past each width of a varint, counts past each of an integer's, data of a few
    // bytes to most of a page (past each width of its length's varint).
    std::vector<std::int64_t> keys;
    for (std::int64_t k = 1; k < (std::int64_t{1} << 36); k += 1 + k / 40)
        keys.push_back(k);
    const std::size_t counts[] = {1, 2, 32, 63, 127, 128, 300, 40000};
    std::vector<std::size_t> want; // rows on each leaf page
    sqlite::Transaction t(db);
    sqlite::Statement put = db.prepare("INSERT INTO track_blocks VALUES (?1, ?2, ?3)");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t tracks = counts[rng() % std::size(counts)];
        const std::size_t bytes = rng() % 3 == 0 ? rng() % 80 : rng() % 3900;
        if (want.empty() || !fill.fits(keys[i], tracks, bytes))
            want.push_back(0);
        ++want.back();
        fill.add(keys[i], tracks, bytes);
        put.bind(1, keys[i]).bind(2, static_cast<std::int64_t>(tracks));
        put.bindBlob(3, std::string(bytes, static_cast<char>('a' + i % 26))).run();
        put.reset();
    }
    t.commit();
    std::vector<std::size_t> got;
    for (const std::int64_t cells : yuesheng::test::leafPages(db, "track_blocks", "ncell"))
        got.push_back(static_cast<std::size_t>(cells));
    EXPECT_GT(want.size(), 200u);
    EXPECT_EQ(got, want);
}

// A real store file's table against a plain map of what it should hold.
class TrackTableTest : public ::testing::Test {
  protected:
    // The database file lies in m_folder, so m_folder has to stay declared before m_db: members
    // are built in the order of their declaration.
    TrackTableTest() : m_db(m_folder.path() / "store.sqlite", sqlite::OpenMode::ReadWriteCreate) {
        m_db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)");
        m_db.exec(trackTables);
        // Held in an optional because the table can only be built once the statements above have
        // made the tables it works on.
        m_table.emplace(m_db, "main", loadTrackDictionary(m_db));
    }

    // Most fields follow from the id, so a track mixed up with its neighbour differs in several
    // places. Id 21 gives "Song 21", then 1 (21 % 4), 63 and 28.
    static StoredTrack track(std::int64_t id, std::string name = "") {
        return {id,       name.empty() ? "Song " + std::to_string(id) : name,
                "Singer", "Album",
                200.5,    id % 4,
                id * 3,   id + 7};
    }

    void expectHolds(const std::map<std::int64_t, StoredTrack>& want) {
        const std::int64_t last = want.empty() ? 0 : want.rbegin()->first;
        // Asks for each id from 0 to three past the last, so the gaps are checked as well as the
        // tracks. With nothing held it still asks for 0 to 3.
        for (std::int64_t id = 0; id <= last + 3; ++id) {
            SCOPED_TRACE(id);
            const std::optional<TrackView> got = m_table->find(id);
            const auto it = want.find(id);
            ASSERT_EQ(got.has_value(), it != want.end());
            if (got)
                expectSame(*got, it->second);
        }
        // idsIn leaves out its first bound and takes in its last. The map runs in order of id, so
        // the ids are expected in rising order too.
        std::vector<std::int64_t> ids;
        for (const auto& [id, t] : want)
            if (id > 5)
                ids.push_back(id);
        EXPECT_EQ(m_table->idsIn(5, last), ids);
        EXPECT_EQ(m_table->count(), static_cast<std::int64_t>(want.size()));
    }

    test::TempFolder m_folder;
    sqlite::Database m_db;
    std::optional<TrackTable> m_table;
};

TEST_F(TrackTableTest, TracksWrittenInBetweenAndTakenOutStayFindable) {
    std::map<std::int64_t, StoredTrack> want;
    std::vector<StoredTrack> packed;
    // Every tenth id, from 20: blocks of blockTracks with gaps between their ids.
    for (std::int64_t id = 20; id < 2000; id += 10) {
        packed.push_back(track(id));
        want[id] = packed.back();
    }
    m_table->append(packed);
    expectHolds(want);

    // Before the first block, into gaps (enough into one block to split it), past the end,
    // and over tracks there.
    std::vector<std::int64_t> puts = {3, 2500, 2501, 15, 400};
    for (std::int64_t id = 21; id < 20 + 10 * 3 * static_cast<std::int64_t>(blockTracks); id += 3)
        puts.push_back(id);
    {
        sqlite::Transaction t(m_db);
        for (const std::int64_t id : puts) {
            want[id] = track(id, "New " + std::to_string(id));
            m_table->put(want[id]);
        }
        // Before they are written, the writer finds them as put.
        for (const std::int64_t id : puts) {
            SCOPED_TRACE(id);
            const std::optional<TrackView> got = m_table->find(id);
            ASSERT_TRUE(got);
            expectSame(*got, want[id]);
        }
        m_table->flush();
        t.commit();
    }
    expectHolds(want);
    EXPECT_GT(m_db.queryInt("SELECT count(*) FROM track_blocks"),
              static_cast<std::int64_t>((packed.size() + blockTracks - 1) / blockTracks) + 1)
        << "a block grown past twice its size is split";

    for (const std::int64_t id : {3, 20, 400, 1990, 2501}) {
        EXPECT_TRUE(m_table->remove(id));
        EXPECT_FALSE(m_table->find(id));
        want.erase(id);
    }
    EXPECT_FALSE(m_table->remove(4)) << "no such track";
    EXPECT_FALSE(m_table->remove(400)) << "taken out already";
    m_table->flush();
    expectHolds(want);

    // Down to none: emptied blocks go.
    sqlite::Transaction t(m_db);
    for (const auto& [id, kept] : want)
        m_table->remove(id);
    m_table->flush();
    t.commit();
    want.clear();
    expectHolds(want);
    EXPECT_EQ(m_db.queryInt("SELECT count(*) FROM track_blocks"), 0);
}

// A search reads its candidates through each(), the blocks from the cache all readers
// share, and compares the forms kept with them: the same as folding each track afresh, and
// never those of a block a write has changed since.
TEST_F(TrackTableTest, CandidatesComeWithTheirFormsAndAfterAWriteWithTheNewOnes) {
    struct Names {
        std::string name, artist, album;
    };
    const std::vector<Names> names = {
        {"Plain Song", "Singer", "Album"},
        {"\xEF\xBC\xAC\xEF\xBD\x8F\xEF\xBD\x96\xEF\xBD\x85  Song ", "\xE7\x8E\x8B\xE8\x8F\xB2",
         "\xEF\xBC\xA2\xEF\xBD\x85\xEF\xBD\x93\xEF\xBD\x94"}, // full-width letters, blanks
        {"\xE6\x84\x9B\xE6\x83\x85", "\xE9\x84\xA7\xE9\xBA\x97\xE5\x90\x9B", ""}, // traditional
        {"a\xFF"
         "b\xC3",
         "\xE6\x9C", "x\x80y"}, // not UTF-8
        {"", "No Title", "Album"},
        {"MiXeD\tCase", " ",
         "\xE3\x80\x80"
         "Album\xE3\x80\x80"},
    };
    std::map<std::int64_t, StoredTrack> want;
    std::vector<StoredTrack> packed;
    for (std::int64_t id = 10; id < 10 + 3 * static_cast<std::int64_t>(blockTracks); id += 2) {
        StoredTrack t = track(id);
        const Names& n = names[want.size() % names.size()];
        t.name = n.name;
        t.artist = n.artist;
        t.album = n.album;
        want[id] = t;
        packed.push_back(t);
    }
    m_table->append(packed);

    const auto cache = std::make_shared<TrackBlockCache>(1 << 20);
    TrackTable reader(m_db, "main", loadTrackDictionary(m_db, "main", 1), cache);
    std::vector<std::int64_t> ask;
    for (std::int64_t id = 0; id < 20 + 3 * static_cast<std::int64_t>(blockTracks); ++id)
        ask.push_back(id);
    const auto expectAll = [&](const std::string& when) {
        SCOPED_TRACE(when);
        reader.forget();
        std::vector<std::int64_t> got;
        reader.each(
            ask, [&](const std::shared_ptr<const TrackBlockCache::Block>& block, std::size_t at) {
                const TrackView t = block->packed.at(at);
                SCOPED_TRACE(t.id);
                got.push_back(t.id);
                const StoredTrack& w = want.at(t.id);
                expectSame(t, w);
                EXPECT_EQ(block->packed.id(at), t.id);
                EXPECT_EQ(block->packed.album(at), t.album);
                EXPECT_EQ(block->packed.duration(at), t.duration);
                EXPECT_EQ(block->packed.bits(at), t.bits);
                const TrackForms& f = block->forms(at);
                EXPECT_EQ(f.title(), repairUtf8(w.name));
                EXPECT_EQ(f.singer(), repairUtf8(w.artist));
                EXPECT_EQ(f.foldedTitle(), foldedText(repairUtf8(w.name)));
                EXPECT_EQ(f.foldedSinger(), foldedText(repairUtf8(w.artist)));
                const std::string_view album = block->foldedAlbum(at);
                EXPECT_EQ(album, foldedText(repairUtf8(w.album)));
                EXPECT_EQ(&block->forms(at), &f) << "made once";
                EXPECT_EQ(block->foldedAlbum(at).data(), album.data()) << "made once";
                return true;
            });
        std::vector<std::int64_t> ids;
        for (const auto& [id, t] : want)
            ids.push_back(id);
        EXPECT_EQ(got, ids);
    };
    expectAll("read from the table");
    expectAll("from the cache");

    // Renamed in the block the cache holds, by another table (a writer's connection).
    want[12].name = "\xEF\xBC\xAE\xEF\xBD\x85\xEF\xBD\x97 Name"; // full-width "New"
    want[12].album = "Other";
    m_table->put(want[12]);
    m_table->flush();
    expectAll("after a write");

    // Stopped where it answers false.
    reader.forget();
    std::size_t seen = 0;
    reader.each(ask, [&](const auto&, std::size_t) { return ++seen < 3; });
    EXPECT_EQ(seen, 3u);
}

} // namespace
} // namespace yuesheng::service
