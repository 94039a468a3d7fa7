// Where the dump's index is kept when its place cannot take it: a temporary file for the
// run, gone with the store; and when no place at all can, one error saying so.

#include "dump/dump_store.h"

#include "store/sqlite_db.h"
#include "support/log_lines.h"
#include "support/read_only_dir.h"
#include "support/scoped_env.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

// Counts the entries directly in dir, a subfolder as one; the empty braces are the end iterator.
std::size_t filesIn(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(DumpIndexPlace, AnUnwritablePlaceGivesATemporaryIndexAndNoPlaceAtAllAnError) {
    test::TempFolder root;
    const fs::path dump = root.path() / "dump.sqlite";
    test::makeStandInDump(dump, 200);
    // A track with a known id and name, so that the search below proves the temporary index
    // complete enough to find it, in lower case too.
    sqlite::Database(dump, sqlite::OpenMode::ReadWrite)
        .exec("INSERT INTO tracks (id, name, artist_name, album_name, duration, last_lyrics_id) "
              "VALUES (900001, 'Harbour Lights', 'Tide', '', 200, NULL)");
    const fs::path place = root.path() / "cache", tmp = root.path() / "tmp";
    fs::create_directories(place);
    fs::create_directories(tmp);
    const test::ReadOnlyGuard placeReadOnly(place.string(), test::usableReadOnlyWay());
    if (!placeReadOnly.failure().empty())
        GTEST_SKIP() << "no read-only directory here: " << placeReadOnly.failure();
    // Set before the store is made, so that its temporary file lands where filesIn can count it.
    const test::ScopedEnv temporary("TMPDIR", tmp.string());
    test::LogLines log;
    {
        DumpStore store({dump, place / "index.sqlite"}, log.sink());
        ASSERT_TRUE(store.waitUntilIndexed(std::chrono::seconds(60)));
        const std::vector<FoundSong> found = store.search(Query("harbour lights"), 10);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].record.id, 900001);
        // More than none rather than exactly one, since SQLite may keep side files next to a
        // database.
        EXPECT_GT(filesIn(tmp), 0u);
        EXPECT_NE(log.containing("for this run"), "");
    }
    // Checked after the block has destroyed the store, as the file lives as long as the store
    // does.
    EXPECT_EQ(filesIn(tmp), 0u);

    const test::ReadOnlyGuard tmpReadOnly(tmp.string(), test::usableReadOnlyWay());
    ASSERT_EQ(tmpReadOnly.failure(), "");
    try {
        // With both places read-only the constructor itself must throw; a store that opened and
        // found nothing would hide the trouble.
        DumpStore store({dump, place / "index.sqlite"}, log.sink());
        ADD_FAILURE() << "a store without an index";
    } catch (const DumpIndexError& e) {
        EXPECT_NE(std::string(e.what()).find(dump.string()), std::string::npos) << e.what();
    }
    // Neither attempt may leave a half-made index in the place first asked for.
    EXPECT_EQ(filesIn(place), 0u);
}

} // namespace
} // namespace yuesheng::service
