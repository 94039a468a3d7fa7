// The dump store's reading connections: those a busy while opened close once idle, all but
// one, which keeps its descriptors and gives back its caches; with no descriptor left,
// searches and reads share the readers that are open, and with none open they are
// unavailable, never empty.
#include "dump/dump_store.h"

#include "store/sqlite_db.h"
#include "support/descriptors_used_up.h"
#include "support/eventually.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace yuesheng::service {
namespace {

// Matches of the query and lyrics of the first, or -1 when the store cannot be read.
int answered(DumpStore& store) {
    try {
        const std::vector<FoundSong> found = store.search(Query("love"), 50);
        return static_cast<int>(found.size()) + (store.record(found.at(0).record.id) ? 1 : 0);
    } catch (const StoreUnavailable&) {
        return -1;
    }
}

// Descriptors of this process open on file. (Those of the index are a poor count: SQLite
// keeps a closed connection's descriptor of a locked file open, for the next to use.)
std::size_t descriptorsOn(const std::filesystem::path& file) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(e.path(), ec) == file;
    }
    return n;
}

class DumpStoreReaders : public ::testing::Test {
  protected:
    void SetUp() override {
        test::makeStandInDump(root.path() / "dump.sqlite", 2000);
        store = std::make_unique<DumpStore>(
            DumpStoreOptions{root.path() / "dump.sqlite", root.path() / "index.sqlite"},
            [](const std::string&) {});
        ASSERT_TRUE(store->waitUntilIndexed(std::chrono::seconds(60)));
        store->stopIndexing(); // its thread gone, and the descriptors it held
    }
    // calls at once, each answered(): the answers.
    std::vector<int> atOnce(std::size_t calls) {
        std::vector<int> answers(calls);
        std::vector<std::thread> threads;
        for (int& answer : answers)
            threads.emplace_back([&] { answer = answered(*store); });
        for (std::thread& t : threads)
            t.join();
        return answers;
    }

    const test::TempFolder root;
    std::unique_ptr<DumpStore> store;
};

TEST_F(DumpStoreReaders, ThoseABusyWhileOpenedCloseOnceIdleButOne) {
    const std::filesystem::path dump = root.path() / "dump.sqlite";
    std::size_t most = 0;
    for (int round = 0; round < 20; ++round) {
        atOnce(16);
        most = std::max(most, descriptorsOn(dump));
    }
    EXPECT_GT(most, 2u) << "several readers were open";
    EXPECT_TRUE(
        test::eventually([&] { return descriptorsOn(dump) == 1; }, std::chrono::seconds(30)))
        << descriptorsOn(dump) << " readers";
    EXPECT_GT(answered(*store), 1) << "the one left answers";
}

TEST_F(DumpStoreReaders, AnIndexFileRemovedOrReplacedIsMadeAgainWhileEveryCallAnswersAll) {
    const std::filesystem::path index = root.path() / "index.sqlite";
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        const int all = answered(*store);
        ASSERT_GT(all, 1);
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0}, short_{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                while (!stop)
                    ++(answered(*store) == all ? calls : short_);
            });
        ASSERT_TRUE(test::eventually([&] { return calls > 50; }));
        // Its WAL first: the file's going, or another in its place, is what is noticed.
        for (const char* suffix : {"-wal", "-shm"})
            std::filesystem::remove(index.string() + suffix);
        if (replaced) {
            const std::filesystem::path other = root.path() / "other.sqlite";
            sqlite::Database(other, sqlite::OpenMode::ReadWriteCreate).exec("CREATE TABLE x (y)");
            std::filesystem::rename(other, index);
        } else {
            std::filesystem::remove(index);
        }
        const bool madeAgain = test::eventually([&] {
            try {
                sqlite::Database db(index, sqlite::OpenMode::ReadOnly);
                return db.queryInt("SELECT value = '1' FROM meta WHERE key = 'built'") == 1;
            } catch (const sqlite::SqliteError&) {
                return false;
            }
        });
        const int before = calls;
        EXPECT_TRUE(test::eventually([&] { return calls > before + 50; }));
        stop = true;
        for (std::thread& t : threads)
            t.join();
        EXPECT_TRUE(madeAgain);
        EXPECT_EQ(short_, 0) << "calls answered with less than the index holds, or nothing";
        EXPECT_EQ(std::filesystem::exists(index.string() + ".broken"), replaced);
    }
}

TEST_F(DumpStoreReaders, WithNoDescriptorLeftCallsShareTheOpenReadersOrAreUnavailable) {
    {
        // No reader is open yet: none can be had.
        const test::DescriptorsUsedUp none;
        EXPECT_EQ(answered(*store), -1);
    }
    const int all = answered(*store); // a reader, open from now on
    ASSERT_GT(all, 1);
    const test::DescriptorsUsedUp none;
    EXPECT_EQ(atOnce(40), std::vector<int>(40, all));
}

} // namespace
} // namespace yuesheng::service
