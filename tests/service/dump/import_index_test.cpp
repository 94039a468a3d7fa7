// The import's index build from sorted runs writes the index the gram table's build
// writes, row for row, whole or cut short at every step, and with what a step cut short
// left in its files after its last commit.

#include "dump/dump_index.h"
#include "dump/import_index.h"

#include "store/sqlite_db.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

// The dump and the reference index are made once and shared by the tests. Each build writes to a
// path of its own in the shared folder, so no case finds what another left.
class ImportIndexTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = new test::TempFolder;
        test::makeStandInDump(dump(), 3000, 5);
        sqlite::Database db(dump(), sqlite::OpenMode::ReadWrite);
        sqlite::Statement put =
            db.prepare("INSERT INTO tracks (id, name, artist_name, album_name, duration, "
                       "last_lyrics_id) VALUES (?1, ?2, ?3, ?4, 200, NULL)");
        const auto add = [&](std::int64_t id, std::string_view name, std::string_view artist,
                             std::string_view album) {
            put.bind(1, id).bind(2, name).bind(3, artist).bind(4, album).run();
            put.reset();
        };
        // A word in as many tracks as a rare list holds, and one in one more.
        for (std::int64_t i = 0; i < 16; ++i)
            add(5000 + i, "zqxj " + std::to_string(i), "", "");
        for (std::int64_t i = 0; i < 17; ++i)
            add(5100 + i, "vkwp", "s" + std::to_string(i), "");
        add(5200, "", "no title", "");                  // nothing to list it by
        add(5201, "\xC3(bad\xFF utf8", "\xE2\x82", ""); // repaired
        add(5202, "\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", "", "");
        add(5203, "後來", "劉若英", "後來");
        // 4000000000 is above 2147483647, the largest signed 32-bit number. It is also the dump's
        // highest id, which the progress check expects to be reported last.
        add(4000000000, "far past the others", "後來", ""); // ids past 32 bits
        db.exec("UPDATE tracks SET album_name = NULL WHERE id = 5203");
    }
    static void TearDownTestSuite() { delete s_folder; }
    static fs::path dump() { return s_folder->path() / "dump.sqlite"; }

    // The index the gram table's build writes.
    static const fs::path& reference() {
        // Built on the first call and kept for the suite, so it may be called only once
        // SetUpTestSuite has made the folder. wait() comes before the path is handed out, so that
        // no test reads a half-built reference.
        static const fs::path file = [] {
            const fs::path f = s_folder->path() / "reference.sqlite";
            const auto log = [](const std::string&) {};
            openDumpIndex(f, dumpIdentity(dump()), log);
            DumpIndexBuilder b(dump(), f, 0, 250, log, {}, {}, 2);
            b.wait();
            return f;
        }();
        return file;
    }

    // Opens the index under the dump's identity before the build gets it. The tests that cut a
    // build short call this again on the same file and count on finding there what the earlier
    // start committed.
    ImportIndexOptions options(const fs::path& index) const {
        openDumpIndex(index, dumpIdentity(dump()), [](const std::string&) {});
        ImportIndexOptions o;
        o.dump = dump();
        o.index = index;
        o.runs = index.string() + ".runs";
        o.batchTracks = 100;
        o.runTracks = 700;
        o.threads = 3;
        o.tokensPerStep = 400;
        return o;
    }

    static inline test::TempFolder* s_folder = nullptr;
};

// Every row of the finished index's tables, as text.
std::vector<std::string> rowsOf(const fs::path& index) {
    sqlite::Database db(index, sqlite::OpenMode::ReadOnly);
    std::vector<std::string> rows;
    // Each query gives four columns, padded with '' where needed, so that one loop serves them
    // all, and sorts its rows, so that the order of writing does not count. The last lists tables
    // used during a build: one left behind in only one of the two indexes makes the comparison
    // fail.
    for (const char* sql :
         {"SELECT 'postings', hex(token), last, hex(ids) FROM postings ORDER BY token, last",
          "SELECT 'counts', hex(token), tracks, '' FROM counts ORDER BY token",
          "SELECT 'covers', hex(token), hex(grams), '' FROM covers ORDER BY token",
          "SELECT 'rare', bucket, hex(lists), '' FROM rare ORDER BY bucket",
          "SELECT 'exact', first, hex(keys), '' FROM exact ORDER BY first",
          "SELECT 'meta', key, value, '' FROM meta ORDER BY key",
          "SELECT 'table', name, '', '' FROM sqlite_schema WHERE name IN ('grams', "
          "'gram_counts', 'exact_keys', 'rare_build')"}) {
        sqlite::Statement st = db.prepare(sql);
        while (st.step())
            rows.push_back(st.columnText(0) + " " + st.columnText(1) + " " + st.columnText(2) +
                           " " + st.columnText(3));
    }
    return rows;
}

TEST_F(ImportIndexTest, WritesTheIndexTheGramTablesBuildWrites) {
    const std::vector<std::string> expected = rowsOf(reference());
    // Both kinds of list, in several rows of rare and of postings.
    for (const char* table : {"postings", "counts", "rare", "exact"})
        EXPECT_GT(std::count_if(expected.begin(), expected.end(),
                                [&](const std::string& r) { return r.starts_with(table); }),
                  10)
            << table;
    struct Case {
        const char* name;
        std::size_t threads, runTracks, tokensPerStep;
    };
    // 100000 is more than the dump's tracks, so the first case needs no second run; 50 is half of
    // batchTracks, so the second case splits a batch; 97 tokens a step gives the third many small
    // steps.
    for (const Case& c : std::vector<Case>{{"one thread, one run", 1, 100000, 100000},
                                           {"runs of part of a batch", 4, 50, 400},
                                           {"many runs and steps", 3, 700, 97}}) {
        SCOPED_TRACE(c.name);
        const fs::path index = s_folder->path() / (std::string(c.name) + ".sqlite");
        ImportIndexOptions o = options(index);
        o.threads = c.threads;
        o.runTracks = c.runTracks;
        o.tokensPerStep = c.tokensPerStep;
        std::vector<std::int64_t> reached;
        o.progress = [&](std::int64_t id) { reached.push_back(id); };
        ASSERT_TRUE(buildImportIndex(o, [](const std::string&) {}));
        EXPECT_EQ(rowsOf(index), expected);
        EXPECT_FALSE(fs::exists(o.runs)) << "the build's files go once it is done";
        // Ids may repeat but must not go back, however many threads work, and the last one
        // reported is the dump's highest.
        EXPECT_TRUE(std::is_sorted(reached.begin(), reached.end()));
        EXPECT_EQ(reached.back(), 4000000000);
    }
}

TEST_F(ImportIndexTest, SpillsMadeIntoRowsApartAreTheRowsOfOneBuild) {
    // Few tracks: most spills of rare lists empty, some with one list; as many threads as
    // spills and more, so that each spill is made on a thread of its own.
    struct Case {
        const char* name;
        long tracks;
        std::size_t threads;
    };
    // With the sizes set below, 40 tracks fill more than one run of 14, while 6 do not even fill a
    // batch of 7.
    for (const Case& c : std::vector<Case>{{"no rare list", 0, 4},
                                           {"one track", 1, 4},
                                           {"a few tracks, a thread a spill", 6, 16},
                                           {"more threads than spills", 40, 20},
                                           {"one thread", 40, 1}}) {
        SCOPED_TRACE(c.name);
        const fs::path folder = s_folder->path() / c.name;
        fs::create_directories(folder);
        const fs::path small = folder / "dump.sqlite";
        test::makeStandInDump(small, c.tracks, 3);
        const auto log = [](const std::string&) {};
        const fs::path expected = folder / "reference.sqlite";
        openDumpIndex(expected, dumpIdentity(small), log);
        DumpIndexBuilder(small, expected, 0, 250, log, {}, {}, 2).wait();
        const fs::path index = folder / "index.sqlite";
        openDumpIndex(index, dumpIdentity(small), log);
        ImportIndexOptions o;
        o.dump = small;
        o.index = index;
        o.runs = index.string() + ".runs";
        o.batchTracks = 7;
        o.runTracks = 14;
        o.threads = c.threads;
        ASSERT_TRUE(buildImportIndex(o, log));
        EXPECT_EQ(rowsOf(index), rowsOf(expected));
    }
}

TEST_F(ImportIndexTest, CutShortAtEveryStepItGoesOnToTheSameIndex) {
    const fs::path index = s_folder->path() / "cut.sqlite";
    int starts = 0, asked = 0;
    bool merging = false, complete = false;
    // The bound makes a build that gains nothing from one start to the next fail the test instead
    // of looping forever.
    for (; !complete && starts < 300; ++starts) {
        ImportIndexOptions o = options(index);
        // Each start is told yes once. With asked at 0, stopAt is 2: the first question makes
        // asked 1 and passes, the second makes it 2 and stops the build. The next start then has a
        // stopAt of 4.
        o.keepGoing = [&, stopAt = asked + 2]() mutable { return ++asked < stopAt; };
        complete = buildImportIndex(o, [](const std::string&) {});
        // Leaves before ++starts, so starts counts only the builds cut short, and before the loop
        // over the runs' folder, which a finished build has removed.
        if (complete)
            break;
        // What a merge step wrote past its last commit (it stopped before the next): the
        // next start cuts it off.
        if (sqlite::Database(index, sqlite::OpenMode::ReadOnly)
                .queryInt("SELECT 1 FROM meta WHERE key = 'merged'")) {
            merging = true;
            // Appending keeps the committed bytes and puts eight more after them, in each spill
            // file and after each start cut short while merging. None of these may reach the lists
            // compared at the end.
            for (const fs::directory_entry& e : fs::directory_iterator(o.runs))
                if (e.path().extension() == ".spill")
                    std::ofstream(e.path(), std::ios::app | std::ios::binary) << "\x05garbage";
        }
    }
    ASSERT_TRUE(complete);
    EXPECT_TRUE(merging);
    EXPECT_GT(starts, 10);
    EXPECT_EQ(rowsOf(index), rowsOf(reference()));
}

TEST_F(ImportIndexTest, ABuildWhoseFilesAreGoneMakesThemAgain) {
    const fs::path index = s_folder->path() / "lost.sqlite";
    // Asks through a connection of its own, so it sees only what the build has committed.
    const auto merging = [&] {
        return sqlite::Database(index, sqlite::OpenMode::ReadOnly)
            .queryInt("SELECT 1 FROM meta WHERE key = 'merged'")
            .has_value();
    };
    ImportIndexOptions o = options(index);
    int steps = 0;
    // Until the key is committed the answer is yes and steps stays 0, since || does not evaluate
    // its right side after a true left one. After that two more questions pass and the third stops
    // the build in the middle of merging.
    o.keepGoing = [&] { return !merging() || ++steps < 3; };
    ASSERT_FALSE(buildImportIndex(o, [](const std::string&) {}));
    ASSERT_TRUE(merging());
    // The index now records a merge whose files are gone. The next build cannot go on from there
    // and has to start over, and rows the first one had already written must not show in the
    // result.
    fs::remove_all(o.runs);
    std::vector<std::string> lines;
    ASSERT_TRUE(
        buildImportIndex(options(index), [&](const std::string& l) { lines.push_back(l); }));
    EXPECT_EQ(rowsOf(index), rowsOf(reference()));
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("are gone: the index is built again") != std::string::npos;
    }));
}

} // namespace
} // namespace yuesheng::service
