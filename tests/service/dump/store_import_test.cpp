// The import of a dump into a compact store: cut short it goes on where it stopped, it
// tells how far it is, and it writes over nothing that is not a store of that dump.

#include "dump/dump_index.h"
#include "dump/dump_store.h"
#include "dump/store_file.h"
#include "dump/store_import.h"
#include "dump/store_update.h"
#include "store/sqlite_db.h"

#include "support/leaf_pages.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

constexpr long tracks = 1500;

// The dump is made once and read by all the tests here. Each test writes its stores into the same
// folder, so a new test needs store names of its own: a name used twice would find the other
// test's store there and go on from it.
class StoreImportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = new test::TempFolder;
        test::makeStandInDump(dump(), tracks, 3);
    }
    static void TearDownTestSuite() { delete s_folder; }
    static fs::path dump() { return s_folder->path() / "dump.sqlite"; }

    // Batches, blocks and partitions are far smaller than the dump, so that an import has many
    // points at which it can stop. With 100 tracks a batch, 1500 tracks make 15 batches for one
    // pass over them.
    ImportOptions options(const fs::path& store) const {
        ImportOptions o;
        o.dump = dump();
        o.store = store;
        o.batchTracks = 100;
        o.blockBytes = 16 * 1024;
        o.partitionTracks = 128; // resumed partition by partition, with carries between
        return o;
    }

    static inline test::TempFolder* s_folder = nullptr;
};

// Every record and lyrics of a store as the store serves them.
std::vector<std::string> servedBy(const fs::path& store) {
    // A store that serves without trouble logs nothing here, so a logged line fails the test that
    // called.
    DumpStore s({store, {}}, [](const std::string& line) { ADD_FAILURE() << line; });
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= tracks; ++id)
        ids.push_back(id);
    std::vector<std::string> all;
    // The answers stand in the order of the ids asked for: lyrics[i] belongs to ids[i].
    const auto lyrics = s.lyricsOf(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // A track the store lacks still adds a "-", so one missing from a single store shows up as
        // a difference instead of shifting the rest unnoticed.
        const std::optional<SongRecord> r = s.record(ids[i]);
        all.push_back(r ? r->title + "|" + r->singer + "|" + r->album + "|" +
                              std::to_string(r->duration) + "|" + std::to_string(r->synced) +
                              std::to_string(r->instrumental)
                        : "-");
        // Plain lyrics that are absent read "(none)" and empty ones read as nothing, so a store
        // that turns one into the other does not compare equal.
        all.push_back(lyrics[i] ? lyrics[i]->lrc + "|" + lyrics[i]->plain.value_or("(none)") : "-");
    }
    // Ids are added in the order the search gives them, so two stores that find the same tracks
    // but rank them differently also differ.
    for (const char* q : {"love", "o", "爱"})
        for (const FoundSong& f : s.search(Query(q), 100))
            all.push_back(std::to_string(f.record.id));
    return all;
}

// The store's content byte for byte, a row a line: the lyrics blocks, the packed tracks and
// their artists and albums, both dictionaries, and what the meta keeps but the dump's identity.
std::vector<std::string> contentOf(const fs::path& store) {
    sqlite::Database db(store, sqlite::OpenMode::ReadOnly);
    std::vector<std::string> rows;
    for (const char* table : {"blocks", "track_blocks", "track_artists", "track_albums",
                              "dictionary", "track_dictionary", "meta"}) {
        sqlite::Statement read =
            db.prepare(std::string("SELECT * FROM ") + table +
                       (table == std::string("meta") ? " WHERE key NOT IN ('dump') ORDER BY key"
                                                     : " ORDER BY id"));
        while (read.step()) {
            std::string row = table;
            for (int c = 0; c < read.columnCount(); ++c)
                row += "|" + read.columnText(c);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// Where two stores' contents part (none: the same).
std::string firstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const auto [at, other] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (at == a.end() && other == b.end())
        return {};
    const auto table = [](auto it, auto end) {
        return it == end ? std::string("(its end)") : it->substr(0, it->find('|'));
    };
    return "row " + std::to_string(at - a.begin()) + ": " + table(at, a.end()) + " against " +
           table(other, b.end());
}

TEST_F(StoreImportTest, TheStoreIsTheSameByteForByteWhateverTheThreadsAndBatches) {
    const fs::path one = s_folder->path() / "one-thread.sqlite";
    ImportOptions o = options(one);
    o.threads = 1;
    ASSERT_TRUE(importDump(o, [](const std::string&) {}).complete);
    const std::vector<std::string> content = contentOf(one);
    ASSERT_GT(content.size(), tracks / 32);
    struct Case {
        const char* name;
        std::size_t threads, batchTracks;
    };
    for (const Case& c : {Case{"three threads", 3, 100}, Case{"five, a batch odd", 5, 333},
                          Case{"more threads than a batch has blocks", 8, 64}}) {
        SCOPED_TRACE(c.name);
        const fs::path store = s_folder->path() / (std::string(c.name) + ".sqlite");
        o = options(store);
        o.threads = c.threads;
        o.batchTracks = c.batchTracks;
        ASSERT_TRUE(importDump(o, [](const std::string&) {}).complete);
        EXPECT_EQ(firstDifference(contentOf(store), content), "");
    }
}

TEST_F(StoreImportTest, AnImportCutShortGoesOnWhereItStoppedToTheSameStore) {
    const fs::path whole = s_folder->path() / "whole.sqlite";
    std::vector<std::string> lines;
    // Steps that run beside each other log one line at a time: a line here takes a while,
    // so that two at once would meet.
    std::atomic<int> logging = 0;
    std::atomic<bool> overlapped = false;
    ASSERT_TRUE(importDump(options(whole), [&](const std::string& l) {
                    if (logging.fetch_add(1) != 0)
                        overlapped = true;
                    lines.push_back(l);
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                    logging.fetch_sub(1);
                }).complete);
    EXPECT_FALSE(overlapped);

    // A line per percent of each step, with the rate and the time left.
    const std::regex progress(
        R"(import: (names|lyrics|index|tracks) (\d+)% \(\d+ tracks/s, .+ left\))");
    std::map<std::string, std::vector<int>> percents;
    for (const std::string& l : lines)
        if (std::smatch m; std::regex_match(l, m, progress))
            percents[m[1]].push_back(std::stoi(m[2]));
    for (const char* step : {"names", "lyrics", "index", "tracks"}) {
        SCOPED_TRACE(step);
        const std::vector<int>& p = percents[step];
        ASSERT_GE(p.size(), 10u);
        EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
        EXPECT_EQ(std::adjacent_find(p.begin(), p.end()), p.end()) << "one line a percent";
        EXPECT_EQ(p.back(), 100);
    }

    // Cut short after every few batches, in every step, until it is done.
    const fs::path cut = s_folder->path() / "cut.sqlite";
    int runs = 0, asked = 0;
    std::int64_t blocks = 0;
    for (bool complete = false; !complete && runs < 200; ++runs) {
        ImportOptions o = options(cut);
        o.keepGoing = [&, stopAt = asked + 4]() mutable { return ++asked < stopAt; };
        const ImportSummary s = importDump(o, [](const std::string&) {});
        complete = s.complete;
        blocks += s.blocks;
    }
    EXPECT_GT(runs, 10);
    sqlite::Database db(cut, sqlite::OpenMode::ReadOnly);
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM blocks"), blocks) << "no block written twice";
    EXPECT_FALSE(db.queryInt("SELECT 1 FROM blocks GROUP BY data HAVING count(*) > 1"));
    EXPECT_EQ(storeTrackCount(db), tracks) << "every track packed once";
    EXPECT_EQ(servedBy(cut), servedBy(whole));
    EXPECT_EQ(firstDifference(contentOf(cut), contentOf(whole)), "");
}

// The names' dictionary, trained from the dump beside the names step, is the one the tracks
// step trains from the store when it finds none (a store begun by a version before).
TEST_F(StoreImportTest, TheNamesDictionaryFromTheDumpIsTheOneFromTheStore) {
    const fs::path whole = s_folder->path() / "names-whole.sqlite";
    ASSERT_TRUE(importDump(options(whole), [](const std::string&) {}).complete);
    const fs::path cut = s_folder->path() / "names-cut.sqlite";
    ImportOptions o = options(cut);
    std::atomic<bool> stop = false;
    o.keepGoing = [&] { return !stop.load(); };
    ASSERT_FALSE(importDump(o, [&](const std::string& line) {
                     if (line.find("order took") != std::string::npos)
                         stop = true;
                 }).complete);
    {
        sqlite::Database db(cut, sqlite::OpenMode::ReadWrite);
        ASSERT_GT(db.queryInt("SELECT length(data) FROM track_dictionary").value_or(0), 0);
        db.exec("DELETE FROM track_dictionary");
    }
    ASSERT_TRUE(importDump(options(cut), [](const std::string&) {}).complete);
    EXPECT_EQ(firstDifference(contentOf(cut), contentOf(whole)), "");
}

TEST_F(StoreImportTest, AnImportWhoseStagingFilesAreGoneMakesItsBlocksAgain) {
    const fs::path whole = s_folder->path() / "whole-too.sqlite";
    ASSERT_TRUE(importDump(options(whole), [](const std::string&) {}).complete);
    // Cut short once the lyrics step has kept the blocks of a partition, and its staging
    // files lost.
    const fs::path cut = s_folder->path() / "lost.sqlite";
    const fs::path staging = cut.string() + ".staging";
    ImportOptions o = options(cut);
    // Stops at the first asking after the file places-1 has appeared, which ties the cut to a
    // state of the import and not to a number of batches.
    o.keepGoing = [&] { return !fs::exists(staging / "places-1"); };
    ASSERT_FALSE(importDump(o, [](const std::string&) {}).complete);
    // Without this file the cut came too early, and the rest would pass without testing the loss.
    ASSERT_TRUE(fs::exists(staging / "places-1"));
    fs::remove_all(staging);
    ASSERT_TRUE(importDump(options(cut), [](const std::string&) {}).complete);
    sqlite::Database db(cut, sqlite::OpenMode::ReadOnly);
    // Blocks kept by the first run must not stay beside the same blocks made again.
    EXPECT_FALSE(db.queryInt("SELECT 1 FROM blocks GROUP BY data HAVING count(*) > 1"));
    EXPECT_EQ(servedBy(cut), servedBy(whole));
}

// A store removed while it was being made leaves its staging and index files beside it; a
// store made afresh in its place, of another dump, is made from that dump alone.
TEST_F(StoreImportTest, AStoreMadeWhereOneWasRemovedHalfMadeTakesNothingItLeft) {
    const fs::path other = s_folder->path() / "other-dump.sqlite";
    test::makeStandInDump(other, tracks, 5);
    const fs::path whole = s_folder->path() / "other-whole.sqlite";
    ImportOptions o = options(whole);
    o.dump = other;
    ASSERT_TRUE(importDump(o, [](const std::string&) {}).complete);

    const fs::path left = s_folder->path() / "left.sqlite";
    const fs::path staging = left.string() + ".staging";
    ImportOptions cut = options(left);
    cut.keepGoing = [&] { return !fs::exists(staging / "places-1"); };
    ASSERT_FALSE(importDump(cut, [](const std::string&) {}).complete);
    ASSERT_TRUE(fs::exists(staging / "places-1"));
    for (const char* end : {"", "-wal", "-shm"})
        fs::remove(left.string() + end);

    o.store = left;
    ASSERT_TRUE(importDump(o, [](const std::string&) {}).complete);
    EXPECT_EQ(firstDifference(contentOf(left), contentOf(whole)), "");
    EXPECT_EQ(servedBy(left), servedBy(whole));
}

TEST_F(StoreImportTest, AnIndexBegunThroughTheGramTableIsBuiltToTheSameStore) {
    const fs::path whole = s_folder->path() / "whole-three.sqlite";
    ASSERT_TRUE(importDump(options(whole), [](const std::string&) {}).complete);
    // Cut short as the lyrics step begins, the index with it, then indexed some way as an
    // earlier version did: batches into the gram table, and the first lists copied out.
    const fs::path begun = s_folder->path() / "begun.sqlite";
    ImportOptions o = options(begun);
    o.keepGoing = [&] {
        sqlite::Database db(begun, sqlite::OpenMode::ReadOnly);
        return metaValue(db, "phase") != "lyrics";
    };
    ASSERT_FALSE(importDump(o, [](const std::string&) {}).complete);
    {
        std::atomic<int> batches = 0;
        DumpIndexBuilder b(
            dump(), begun, 0, 100, [](const std::string&) {}, {},
            [&](std::int64_t, std::int64_t) { ++batches; });
        while (batches < 3 && !b.finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        b.stop();
    }
    ASSERT_GT(sqlite::Database(begun, sqlite::OpenMode::ReadOnly)
                  .queryInt("SELECT value FROM meta WHERE key = 'reached'")
                  .value_or(0),
              0);
    {
        sqlite::Database db(begun, sqlite::OpenMode::ReadWrite);
        db.exec("ATTACH '" + whole.string() +
                "' AS whole;"
                "INSERT INTO postings SELECT * FROM whole.postings LIMIT 5;"
                "INSERT INTO counts SELECT * FROM whole.counts LIMIT 5");
    }
    ASSERT_TRUE(importDump(options(begun), [](const std::string&) {}).complete);
    EXPECT_EQ(servedBy(begun), servedBy(whole));
}

TEST_F(StoreImportTest, NothingButAStoreOfTheSameDumpIsWrittenOver) {
    const fs::path other = s_folder->path() / "other.sqlite";
    s_folder->write("other.sqlite", "not a store");
    EXPECT_THROW(importDump(options(other), [](const std::string&) {}), ImportError);
    std::ifstream in(other);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a store");

    // A store whose import has not finished is not served.
    const fs::path half = s_folder->path() / "half.sqlite";
    ImportOptions o = options(half);
    int asked = 0;
    o.keepGoing = [&] { return ++asked < 3; };
    EXPECT_FALSE(importDump(o, [](const std::string&) {}).complete);
    EXPECT_THROW(DumpStore({half, {}}, [](const std::string&) {}), DumpError);

    // A store of another version's index is neither served nor imported into (its index
    // would be made anew in its place: the whole store).
    const fs::path older = s_folder->path() / "older.sqlite";
    ASSERT_TRUE(importDump(options(older), [](const std::string&) {}).complete);
    // 7: the rare lists' ids in varint bytes, which this version reads as bits.
    for (const std::string format : {"4", "7"}) {
        SCOPED_TRACE("format " + format);
        sqlite::Database(older, sqlite::OpenMode::ReadWrite)
            .exec("UPDATE meta SET value = '" + format + "' WHERE key = 'format'");
        const auto size = fs::file_size(older);
        try {
            DumpStore store({older, {}}, [](const std::string&) {});
            ADD_FAILURE() << "served";
        } catch (const DumpError& e) {
            EXPECT_NE(std::string(e.what()).find("import it again"), std::string::npos) << e.what();
        }
        EXPECT_THROW(importDump(options(older), [](const std::string&) {}), ImportError);
        EXPECT_EQ(fs::file_size(older), size);
    }

    ImportOptions noDump = options(s_folder->path() / "x.sqlite");
    noDump.dump = s_folder->path() / "none.sqlite";
    EXPECT_THROW(importDump(noDump, [](const std::string&) {}), ImportError);
    EXPECT_FALSE(fs::exists(noDump.store));
}

TEST_F(StoreImportTest, AStoreOfAnotherVersionsFormIsRefusedSayingSo) {
    const fs::path older = s_folder->path() / "older-form.sqlite";
    {
        // The inner block closes this database before the file's size is taken. A meta table alone
        // is enough here, as the refusal has to come from what it says.
        sqlite::Database db(older, sqlite::OpenMode::ReadWriteCreate);
        db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
                "INSERT INTO meta VALUES ('store', 'yuesheng lyrics store 1'), ('phase', 'done')");
    }
    const auto size = fs::file_size(older);
    // Looks for a fragment only, so the rest of the message can be reworded freely.
    const auto says = [](const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("another version"), std::string::npos) << e.what();
    };
    // A try block and not EXPECT_THROW, since the message is checked too. ADD_FAILURE is reached
    // only if the constructor returns; an exception of another type leaves the test and fails it.
    try {
        DumpStore store({older, {}}, [](const std::string&) {});
        ADD_FAILURE() << "served";
    } catch (const DumpError& e) {
        says(e);
    }
    try {
        importDump(options(older), [](const std::string&) {});
        ADD_FAILURE() << "imported over";
    } catch (const ImportError& e) {
        says(e);
    }
    try {
        StoreUpdater updater(older);
        ADD_FAILURE() << "opened for updates";
    } catch (const std::runtime_error& e) {
        says(e);
    }
    EXPECT_EQ(fs::file_size(older), size) << "left as it was";
}

// Blocks of a fixed count of tracks leave most of a row's bytes empty on many pages; the
// import cuts them to fill each page but the last.
TEST_F(StoreImportTest, TheTracksBlocksFillTheirPages) {
    const fs::path store = s_folder->path() / "pages.sqlite";
    ASSERT_TRUE(importDump(options(store), [](const std::string&) {}).complete);
    sqlite::Database db(store, sqlite::OpenMode::ReadOnly);
    std::vector<std::int64_t> unused = yuesheng::test::leafPages(db, "track_blocks", "unused");
    ASSERT_GT(unused.size(), 3u);
    unused.pop_back();
    const std::int64_t all = yuesheng::test::total(unused);
    // 96: a few tracks' bytes; a block's are some hundreds.
    EXPECT_LT(all, 96 * static_cast<std::int64_t>(unused.size())) << all << " bytes empty";
}

// Lists cut in rows of a fixed most bytes leave up to a row's bytes of a page empty where a
// list ends short; the import cuts them to fill each page but the last two.
TEST_F(StoreImportTest, ThePostingsFillTheirPages) {
    const fs::path store = s_folder->path() / "posting-pages.sqlite";
    ASSERT_TRUE(importDump(options(store), [](const std::string&) {}).complete);
    sqlite::Database db(store, sqlite::OpenMode::ReadOnly);
    std::vector<std::int64_t> unused = yuesheng::test::leafPages(db, "postings", "unused");
    ASSERT_GT(unused.size(), 5u);
    unused.resize(unused.size() - 2);
    const std::int64_t all = yuesheng::test::total(unused);
    // 64: below it a page's room is left as it is; rows are some hundreds of bytes.
    EXPECT_LT(all, 64 * static_cast<std::int64_t>(unused.size())) << all << " bytes empty";
}

} // namespace
} // namespace yuesheng::service
