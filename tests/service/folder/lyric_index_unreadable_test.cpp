// The folder's index when it cannot be read as usual: with no descriptor left, searches
// share the readers that are open, and with none open they are unavailable, never empty;
// an index file removed or replaced while served is made again from what the index holds,
// and no search meanwhile answers fewer songs than there are.
#include "folder/lyric_index.h"

#include "lyric_index_fixture.h"
#include "store/sqlite_db.h"
#include "support/descriptors_used_up.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

void writeSongs(const test::TempFolder& folder, int n) {
    for (int i = 0; i < n; ++i)
        folder.write("s" + std::to_string(i) + ".lrc", lrc("Song " + std::to_string(i), "S"));
}

// Matches of the query, or -1 when the store said it cannot be read.
int matches(LyricIndex& index, const char* query) {
    try {
        return static_cast<int>(index.search(Query(query)).size());
    } catch (const StoreUnavailable&) {
        return -1;
    }
}

TEST_F(LyricIndexTest, WithNoDescriptorLeftSearchesShareTheOpenReaderOrAreUnavailable) {
    writeSongs(folder, 30);
    LyricIndex& index = open();
    {
        // No reader is open yet: none can be had.
        const test::DescriptorsUsedUp none;
        EXPECT_EQ(matches(index, "song"), -1);
    }
    // calls searches at once, their answers.
    const auto atOnce = [&](std::size_t calls) {
        std::vector<int> answers(calls);
        std::vector<std::thread> searches;
        for (int& answer : answers)
            searches.emplace_back([&] { answer = matches(index, "song"); });
        for (std::thread& t : searches)
            t.join();
        return answers;
    };
    ASSERT_EQ(atOnce(1), std::vector<int>{30}); // a reader, open from now on
    const test::DescriptorsUsedUp none;
    EXPECT_EQ(atOnce(40), std::vector<int>(40, 30));
}

TEST_F(LyricIndexTest, ARemovedOrReplacedIndexFileIsMadeAgainWhileEverySearchAnswersAll) {
    struct Row {
        const char* name;
        bool replaced;
    };
    for (const Row row : {Row{"removed", false}, Row{"replaced", true}}) {
        SCOPED_TRACE(row.name);
        close();
        for (const char* suffix : {"", ".broken", "-wal", "-shm"})
            fs::remove(indexFile().string() + suffix);
        writeSongs(folder, 50);
        LyricIndex& index = open();
        const int all = matches(index, "song");
        ASSERT_GE(all, 50);

        std::atomic<bool> stop{false};
        std::atomic<int> answered{0}, short_{0};
        std::vector<std::thread> searches;
        for (int t = 0; t < 8; ++t)
            searches.emplace_back([&] {
                while (!stop) {
                    const int n = matches(index, "song");
                    ++(n >= all ? answered : short_);
                }
            });
        ASSERT_TRUE(eventually([&] { return answered > 100; }));
        // Its WAL first: the file's going, or another in its place, is what is noticed.
        for (const char* suffix : {"-wal", "-shm"})
            fs::remove(indexFile().string() + suffix);
        if (row.replaced) {
            const fs::path other = cache.path() / "other.sqlite";
            sqlite::Database(other, sqlite::OpenMode::ReadWriteCreate).exec("CREATE TABLE x (y)");
            fs::rename(other, indexFile());
        } else {
            fs::remove(indexFile());
        }
        folder.write(std::string(row.name) + ".lrc", lrc("Song Late", "S"));
        // Made again at its place, with what it held and what came since.
        const bool madeAgain = eventually([&] {
            try {
                sqlite::Database db(indexFile(), sqlite::OpenMode::ReadOnly);
                return db.queryInt("SELECT count(*) FROM entries WHERE state = 0") == all + 1;
            } catch (const sqlite::SqliteError&) {
                return false;
            }
        });
        const int before = answered;
        EXPECT_TRUE(eventually([&] { return answered > before + 100; }));
        stop = true;
        for (std::thread& t : searches)
            t.join();
        EXPECT_TRUE(madeAgain);
        EXPECT_EQ(short_, 0) << "answers with fewer songs than the index holds, or none";
        EXPECT_EQ(matches(index, "song"), all + 1);
        EXPECT_EQ(fs::exists(indexFile().string() + ".broken"), row.replaced);
    }
}

} // namespace
} // namespace yuesheng::service
