// A build of the dump's index that the disk stops (full, or a file past the size limit):
// it pauses, answers from what it holds, and once the disk takes writes again goes on from
// its last committed batch to tables equal to those of a build that never stopped.

#include "dump/dump_store.h"

#include "store/sqlite_db.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/small_disk.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every row of the index's tables, each as its columns' bytes.
std::vector<std::string> rowsOf(const fs::path& index) {
    sqlite::Database db(index, sqlite::OpenMode::ReadOnly);
    std::vector<std::string> rows;
    for (const char* table : {"meta", "exact", "flags", "counts", "postings", "rare"}) {
        sqlite::Statement st = db.prepare(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
        while (st.step()) {
            std::string row = table;
            for (int c = 0; c < st.columnCount(); ++c)
                row.append("\x1f").append(st.columnView(c));
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

class DumpIndexRetry : public ::testing::TestWithParam<test::DiskFault> {
  protected:
    static constexpr std::size_t batchTracks = 500;

    // The dump and its index built with room to spare, once for all rows (before any
    // limit, which a child process would inherit).
    static void SetUpTestSuite() {
        s_root = new test::TempFolder;
        test::makeStandInDump(dump(), 10000);
        DumpStore clean({dump(), cleanIndex(), batchTracks}, [](const std::string&) {});
        ASSERT_TRUE(clean.waitUntilIndexed(120s));
    }
    static void TearDownTestSuite() { delete s_root; }
    static fs::path dump() { return s_root->path() / "dump.sqlite"; }
    static fs::path cleanIndex() { return s_root->path() / "clean.sqlite"; }

    static inline test::TempFolder* s_root = nullptr;
};

TEST_P(DumpIndexRetry, ABuildTheDiskStoppedGoesOnOnceItTakesWritesAgain) {
    test::TempFolder place;
    const fs::path index = place.path() / "index.sqlite";
    // About half of what the finished index needs, which its gram table outgrows early.
    const std::size_t room = fs::file_size(cleanIndex()) / 2;
    test::DiskFaultGuard fault(GetParam(), place.path().string(), room);
    if (!fault.failure().empty())
        GTEST_SKIP() << fault.failure();

    test::LogLines log;
    DumpStore store({dump(), index, batchTracks}, log.sink());
    ASSERT_TRUE(test::eventually(
        [&] { return log.containing("paused") != "" || log.containing("stopped") != ""; },
        60s)); // the disk failed it
    EXPECT_FALSE(store.waitUntilIndexed(2500ms)) << "it tries again, and fails again";
    EXPECT_FALSE(store.search(Query("love"), 10).empty()) << "answered from what it holds";

    ASSERT_TRUE(fault.clear());
    ASSERT_TRUE(store.waitUntilIndexed(60s));
    const std::string resumed = log.containing("goes on after track ");
    ASSERT_NE(resumed, "");
    EXPECT_GT(std::stol(resumed.substr(resumed.rfind(' ') + 1)), 0) << "not from the start";
    store.stopIndexing();
    EXPECT_EQ(rowsOf(index), rowsOf(cleanIndex()));
}

INSTANTIATE_TEST_SUITE_P(Faults, DumpIndexRetry,
                         ::testing::Values(test::DiskFault::SmallDisk,
                                           test::DiskFault::FileSizeLimit),
                         [](const auto& info) { return test::nameOf(info.param); });

} // namespace
} // namespace yuesheng::service
