// Posting lists changed one id at a time hold what a list built whole would, in rows that
// a cursor reads and that stay within their size.

#include "dump/dump_postings.h"
#include "dump/posting_edits.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace yuesheng::service {
namespace {

TEST(PostingEdits, AddedAndRemovedIdsLeaveTheListsAndCountsASetWouldHold) {
    const test::TempFolder folder;
    sqlite::Database db(folder.path() / "index.sqlite", sqlite::OpenMode::ReadWriteCreate);
    db.exec(std::string(postingsTable) +
            "CREATE TABLE gram_counts (token TEXT PRIMARY KEY, tracks INTEGER) WITHOUT ROWID;");
    PostingEdits edits(db);
    sqlite::Transaction t(db);
    std::map<std::string, std::set<std::int64_t>> want;
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step) {
        const std::string token = step % 3 ? "many" : "few";
        // Ids close together and far apart, some added twice, some not there when removed.
        const std::int64_t id = rng() % 2 ? rng() % 3000 + 1 : (std::int64_t{1} << 35) + rng() % 50;
        if (rng() % 4 == 0) {
            edits.remove(token, id);
            want[token].erase(id);
        } else {
            edits.add(token, id);
            want[token].insert(id);
        }
    }
    for (const auto& [token, ids] : want) {
        SCOPED_TRACE(token);
        sqlite::Statement rows =
            db.prepare("SELECT last, ids FROM postings WHERE token = ?1 ORDER BY last");
        rows.bind(1, token);
        std::vector<std::int64_t> all;
        while (rows.step()) {
            EXPECT_LE(rows.columnView(1).size(), postingBytes);
            const std::vector<std::int64_t> row = decodeIds(rows.columnView(1));
            ASSERT_FALSE(row.empty());
            EXPECT_EQ(row.back(), rows.columnInt(0));
            all.insert(all.end(), row.begin(), row.end());
        }
        EXPECT_EQ(all, std::vector(ids.begin(), ids.end()));
        sqlite::Statement list = db.prepare("SELECT last, ids FROM postings WHERE token = ?1 AND "
                                            "last >= ?2 ORDER BY last");
        std::vector<std::int64_t> buffer;
        std::vector<PostingCursor> cursors;
        cursors.emplace_back(list, token, buffer);
        EXPECT_EQ(intersect(cursors, ids.size() + 1), all) << "as a search reads it";
        sqlite::Statement count = db.prepare("SELECT tracks FROM gram_counts WHERE token = ?1");
        ASSERT_TRUE(count.bind(1, token).step());
        EXPECT_EQ(count.columnInt(0), static_cast<std::int64_t>(ids.size()));
    }
}

} // namespace
} // namespace yuesheng::service
