// A store's lyrics read out of its blocks as the service reads them, each block's data a
// piece at a time: an entry first, in the middle or last in its block and in the last block,
// asked of a store opened afresh, answer as the dump does; a block read while an update adds
// blocks is seen whole, before or after; and a damaged block is refused, the others read
// as before.

#include "dump/block_reader.h"
#include "dump/dump_store.h"
#include "dump/lyrics_forms.h"
#include "dump/store_file.h"
#include "dump/store_import.h"
#include "dump/store_update.h"
#include "dump/zstd_codec.h"
#include "store/sqlite_db.h"

#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

constexpr long tracks = 1500;

// What the test compares of an answer.
std::string shown(const std::optional<SongLyrics>& l) {
    if (!l)
        return "none";
    return "lrc " + l->lrc + "\nplain " + (l->plain ? *l->plain : "none");
}

// Each block's entries' ids, in their order, by block id.
std::map<std::int64_t, std::vector<std::int64_t>> entriesOf(const fs::path& store) {
    sqlite::Database db(store, sqlite::OpenMode::ReadOnly);
    ZstdDecompressor decompress(loadDictionary(db));
    sqlite::Statement all = db.prepare("SELECT id, data FROM blocks ORDER BY id");
    std::map<std::int64_t, std::vector<std::int64_t>> blocks;
    std::string content;
    while (all.step()) {
        decompress.decompress(all.columnView(1), content, maxBlockBytes);
        blocks[all.columnInt(0)] = entryIds(content);
    }
    return blocks;
}

DumpStoreOptions storeOptions(const fs::path& store) {
    DumpStoreOptions o;
    o.dump = store;
    return o;
}

class StoreBlockReadsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = new test::TempFolder;
        test::makeStandInDump(path("dump.sqlite"), tracks, 3);
        ImportOptions o;
        o.dump = path("dump.sqlite");
        o.store = path("store.sqlite");
        ASSERT_TRUE(importDump(o, [](const std::string&) {}).complete);
        s_blocks = new std::map<std::int64_t, std::vector<std::int64_t>>(entriesOf(o.store));
        ASSERT_GE(s_blocks->size(), 3u) << "a stand-in of several blocks";
        DumpStoreOptions fromDump;
        fromDump.dump = path("dump.sqlite");
        fromDump.indexFile = path("dump.index");
        DumpStore dump(fromDump, [](const std::string&) {});
        dump.stopIndexing();
        s_expected = new std::map<std::int64_t, std::string>;
        for (const auto& [block, ids] : *s_blocks)
            for (const std::int64_t id : ids)
                (*s_expected)[id] = shown(dump.lyrics(id));
    }
    static void TearDownTestSuite() {
        delete s_expected;
        delete s_blocks;
        delete s_folder;
    }
    static fs::path path(const std::string& name) { return s_folder->path() / name; }

    static const std::vector<std::int64_t>& block(std::size_t k) {
        return std::next(s_blocks->begin(), static_cast<std::ptrdiff_t>(k))->second;
    }
    static const std::vector<std::int64_t>& lastBlock() { return s_blocks->rbegin()->second; }
    static std::int64_t first(const std::vector<std::int64_t>& b) { return b.front(); }
    static std::int64_t middle(const std::vector<std::int64_t>& b) { return b[b.size() / 2]; }
    static std::int64_t last(const std::vector<std::int64_t>& b) { return b.back(); }

    static inline test::TempFolder* s_folder = nullptr;
    static inline std::map<std::int64_t, std::vector<std::int64_t>>* s_blocks = nullptr;
    static inline std::map<std::int64_t, std::string>* s_expected = nullptr; // by track id
};

TEST_F(StoreBlockReadsTest, EachEntryOfABlockIsReadAsTheDumpAnswersIt) {
    struct Row {
        std::string name;
        std::vector<std::int64_t> asked; // in this order, of a store opened afresh
    };
    const std::vector<std::int64_t>& one = block(1);
    const std::vector<std::int64_t>& other = block(2);
    const std::vector<Row> rows = {
        {"the first entry of a block", {first(one)}},
        {"an entry in the middle", {middle(one)}},
        {"the last entry", {last(one)}},
        {"the last block's first and last entries", {first(lastBlock()), last(lastBlock())}},
        {"the first, then the last: the block read on in a later read",
         {first(one), middle(one), last(one)}},
        {"the last, then the first", {last(one), first(one)}},
        {"from one block to another and back", {middle(one), middle(other), last(one)}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DumpStore store(storeOptions(path("store.sqlite")),
                        [](const std::string& l) { ADD_FAILURE() << l; });
        for (const std::int64_t id : r.asked)
            EXPECT_EQ(shown(store.lyrics(id)), s_expected->at(id)) << id;
    }
    // A block's every entry at once, in one read: each block's data let go before the next.
    DumpStore store(storeOptions(path("store.sqlite")),
                    [](const std::string& l) { ADD_FAILURE() << l; });
    std::vector<std::int64_t> ids = one;
    ids.insert(ids.end(), other.begin(), other.end());
    const std::vector<std::optional<SongLyrics>> all = store.lyricsOf(ids);
    ASSERT_EQ(all.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(shown(all[i]), s_expected->at(ids[i])) << ids[i];
}

TEST_F(StoreBlockReadsTest, ABlockReadWhileAnUpdateAddsBlocksIsSeenWhole) {
    fs::copy_file(path("store.sqlite"), path("updated.sqlite"));
    // New lyrics for every third track of two blocks: the update writes blocks of its own.
    const std::vector<std::int64_t>& one = block(1);
    const std::vector<std::int64_t>& other = block(2);
    std::map<std::int64_t, std::string> changed; // the answer each changed track gets
    std::vector<std::int64_t> watched = one;
    watched.insert(watched.end(), other.begin(), other.end());
    {
        sqlite::Database db(path("updated.sqlite"), sqlite::OpenMode::ReadOnly);
        std::ofstream file(path("changes.jsonl"), std::ios::binary);
        for (std::size_t i = 1; i < watched.size(); i += 3) {
            const std::int64_t id = watched[i];
            const std::string plain = "changed " + std::to_string(id) + "\nagain";
            const std::string synced =
                "[00:01.00] changed " + std::to_string(id) + "\n[00:02.00] again";
            file << nlohmann::json{{"id", id},
                                   {"trackName", "Changed " + std::to_string(id)},
                                   {"artistName", "Someone"},
                                   {"albumName", "Album"},
                                   {"duration", 100},
                                   {"instrumental", false},
                                   {"plainLyrics", plain},
                                   {"syncedLyrics", synced}}
                        .dump()
                 << '\n';
            changed[id] = "lrc " + synced + "\nplain " + plain;
        }
    }
    const std::int64_t blocksBefore =
        sqlite::Database(path("updated.sqlite"), sqlite::OpenMode::ReadOnly)
            .queryInt("SELECT max(id) FROM blocks")
            .value_or(0);

    DumpStore store(storeOptions(path("updated.sqlite")),
                    [](const std::string& l) { ADD_FAILURE() << l; });
    // Begun before the update: a reader read the block as far as its first entry.
    EXPECT_EQ(shown(store.lyrics(first(one))), s_expected->at(first(one)));
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    std::vector<std::string> wrong;
    std::thread reading([&] {
        // Each answer the old one or the new one, never a mix nor none.
        for (std::size_t i = 0; !done.load(std::memory_order_acquire) || i < watched.size(); ++i) {
            const std::int64_t id = watched[i % watched.size()];
            const std::string got = shown(store.lyrics(id));
            const auto now = changed.find(id);
            if (got != s_expected->at(id) && (now == changed.end() || got != now->second))
                wrong.push_back(std::to_string(id) + ": " + got);
            answers.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const UpdateSummary s = applyUpdateFile(path("updated.sqlite"), path("changes.jsonl"),
                                            [](const std::string& l) { ADD_FAILURE() << l; });
    done.store(true, std::memory_order_release);
    reading.join();
    EXPECT_EQ(s.applied, static_cast<std::int64_t>(changed.size()));
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_GE(answers.load(), static_cast<int>(watched.size()));
    EXPECT_GT(sqlite::Database(path("updated.sqlite"), sqlite::OpenMode::ReadOnly)
                  .queryInt("SELECT max(id) FROM blocks")
                  .value_or(0),
              blocksBefore);

    // After it, each as the update left it: the old blocks read on, the new ones read.
    for (const std::int64_t id : watched) {
        const auto now = changed.find(id);
        EXPECT_EQ(shown(store.lyrics(id)), now == changed.end() ? s_expected->at(id) : now->second)
            << id;
    }
}

TEST_F(StoreBlockReadsTest, ADamagedBlockIsRefusedAndTheOthersAreReadAsBefore) {
    const std::vector<std::int64_t>& damaged = block(2);
    const std::int64_t damagedId = std::next(s_blocks->begin(), 2)->first;
    const std::vector<std::int64_t>& sound = block(1);
    struct Row {
        std::string name;
        std::string change;  // of the damaged block's row (?1: its id)
        bool firstEntryRead; // its first entry lies before the damage
    };
    const std::vector<Row> rows = {
        {"cut in half", "UPDATE blocks SET data = substr(data, 1, length(data) / 2) WHERE id = ?1",
         true},
        {"cut inside its header", "UPDATE blocks SET data = substr(data, 1, 3) WHERE id = ?1",
         false},
        {"no zstd frame", "UPDATE blocks SET data = CAST('not zstd' AS BLOB) WHERE id = ?1", false},
        {"empty", "UPDATE blocks SET data = x'' WHERE id = ?1", false},
        {"no value", "UPDATE blocks SET data = NULL WHERE id = ?1", false},
        {"gone", "DELETE FROM blocks WHERE id = ?1", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path copy = path("damaged.sqlite");
        fs::remove(copy);
        fs::copy_file(path("store.sqlite"), copy);
        {
            sqlite::Database db(copy, sqlite::OpenMode::ReadWrite);
            db.prepare(r.change).bind(1, damagedId).run();
        }
        std::vector<std::string> log;
        DumpStore store(storeOptions(copy), [&](const std::string& l) { log.push_back(l); });
        EXPECT_EQ(shown(store.lyrics(last(damaged))), "none");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("track " + std::to_string(last(damaged))), std::string::npos)
            << log[0];
        EXPECT_EQ(shown(store.lyrics(first(damaged))),
                  r.firstEntryRead ? s_expected->at(first(damaged)) : "none");
        for (const std::int64_t id : {last(sound), first(sound)})
            EXPECT_EQ(shown(store.lyrics(id)), s_expected->at(id)) << id;
        // Asked again, refused again.
        EXPECT_EQ(shown(store.lyrics(last(damaged))), "none");
    }
}

} // namespace
} // namespace yuesheng::service
