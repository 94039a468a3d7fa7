// An index of the dump made with an older folding: removed and built anew once, in the
// background, the store answering meanwhile; then used as it is.

#include "dump/dump_store.h"

#include "store/sqlite_db.h"
#include "support/log_lines.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

std::vector<std::int64_t> idsFound(DumpStore& store, const std::string& query) {
    std::vector<std::int64_t> ids;
    for (const FoundSong& f : store.search(Query(query), 10))
        ids.push_back(f.record.id);
    return ids;
}

bool mentions(const std::vector<std::string>& lines, const std::string& part) {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(part) != l.npos; });
}

TEST(DumpIndexFormat, AnIndexOfTheOlderFoldingIsBuiltAnewOnceAnsweringMeanwhile) {
    test::TempFolder folder;
    const fs::path dump = folder.path() / "dump.sqlite";
    test::makeStandInDump(dump, 3000);
    sqlite::Database(dump, sqlite::OpenMode::ReadWrite)
        .exec("INSERT INTO tracks (id, name, artist_name, album_name, duration, last_lyrics_id) "
              "VALUES (20001, '後來', '劉若英', '', 200, NULL)");
    // Small batches: the build takes many steps.
    const DumpStoreOptions options{dump, folder.path() / "index.sqlite", 100};
    test::LogLines log;
    {
        DumpStore store(options, log.sink());
        ASSERT_TRUE(store.waitUntilIndexed(std::chrono::seconds(60)));
        EXPECT_EQ(idsFound(store, "后来"), std::vector<std::int64_t>{20001});
    }
    // What the index of the folding before this one says of itself.
    sqlite::Database(options.indexFile, sqlite::OpenMode::ReadWrite)
        .exec("UPDATE meta SET value = '4' WHERE key = 'format'");

    const std::size_t before = log.lines().size();
    {
        DumpStore store(options, log.sink());
        // Answering from the tracks indexed so far, never failing, while it builds.
        for (int i = 0; i < 20 && !store.waitUntilIndexed(std::chrono::milliseconds(0)); ++i)
            EXPECT_LE(idsFound(store, "劉若英").size(), 1u);
        ASSERT_TRUE(store.waitUntilIndexed(std::chrono::seconds(60)));
        EXPECT_EQ(idsFound(store, "刘若英"), std::vector<std::int64_t>{20001});
    }
    std::vector<std::string> lines = log.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_TRUE(mentions(lines, "of an older version (format 4, not 6)")) << "rebuilt";
    EXPECT_FALSE(mentions(lines, "stopped"));
    EXPECT_FALSE(fs::exists(options.indexFile.string() + ".broken")) << "not kept aside";

    const std::size_t built = log.lines().size();
    DumpStore store(options, log.sink());
    EXPECT_TRUE(store.waitUntilIndexed(std::chrono::milliseconds(0))) << "used as it is";
    EXPECT_EQ(idsFound(store, "後來"), std::vector<std::int64_t>{20001});
    EXPECT_EQ(log.lines().size(), built);
}

} // namespace
} // namespace yuesheng::service
