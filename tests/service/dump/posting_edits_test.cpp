// Posting lists changed one id at a time hold what a list built whole would, in rows that
// a cursor reads and that stay within their size; rare lists that share a row stay apart,
// and one that grows past the rare ones' length moves into the posting lists.

#include "dump/dump_index.h"
#include "dump/dump_postings.h"
#include "dump/index_lists.h"
#include "dump/posting_edits.h"
#include "dump/rare_lists.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace yuesheng::service {
namespace {

TEST(PostingEdits, AddedAndRemovedIdsLeaveTheListsAndCountsASetWouldHold) {
    const test::TempFolder folder;
    const auto file = folder.path() / "index.sqlite";
    ASSERT_TRUE(openDumpIndex(file, "test", [](const std::string&) {}));
    sqlite::Database db(file, sqlite::OpenMode::ReadWrite);
    // Two rows for all the rare lists: they share them.
    db.exec("INSERT INTO meta VALUES ('rare_bits', '1'), ('rare_span', '300000'),"
            " ('exact_bits', '8')");
    PostingEdits edits(db);
    sqlite::Transaction t(db);
    std::map<std::string, std::set<std::int64_t>> want;
    std::mt19937 rng(7);
    // "many" is a long list from the first, "few" grows past the rare lists late, the rest
    // stay rare (in the two rows).
    const std::string tokens[] = {"many", "many", "few", "3132", "e69c88", "ab"};
    for (int step = 0; step < 20000; ++step) {
        const std::string& token = tokens[rng() % std::size(tokens)];
        // Ids close together and far apart, some added twice, some not there when removed.
        std::int64_t id = rng() % 2 ? rng() % 300000 + 1 : (std::int64_t{1} << 35) + rng() % 50;
        if (token != "many" && (token != "few" || step < 15000))
            id = rng() % 14 + 1;
        if (rng() % 4 == 0) {
            edits.remove(token, id);
            want[token].erase(id);
        } else {
            edits.add(token, id);
            want[token].insert(id);
        }
        if (step % 6000 == 5999)
            edits.flush(); // as an update's groups end, some edits on rows flushed before
    }
    edits.flush();
    IndexLists index(db, "main");
    sqlite::Statement listed = db.prepare("SELECT count(*) FROM counts WHERE token = ?1");
    sqlite::Statement rows =
        db.prepare("SELECT last, ids FROM postings WHERE token = ?1 ORDER BY last");
    for (const auto& [token, ids] : want) {
        SCOPED_TRACE(token);
        const std::vector<std::int64_t> all(ids.begin(), ids.end());
        std::vector<PostingCursor> cursors;
        cursors.push_back(index.cursor(token, 0));
        EXPECT_EQ(intersect(cursors, ids.size() + 1), all) << "as a search reads it";
        EXPECT_EQ(index.count(token), static_cast<std::int64_t>(ids.size()));
        {
            const sqlite::Done done(listed);
            ASSERT_TRUE(listed.bindBlob(1, tokenKey(token)).step());
            EXPECT_EQ(listed.columnInt(0), token == "many" || token == "few" ? 1 : 0);
        }
        const sqlite::Done done(rows);
        rows.bindBlob(1, tokenKey(token));
        std::size_t n = 0;
        for (; rows.step(); ++n) {
            EXPECT_LE(rows.columnView(1).size(), postingBytes);
            const std::vector<std::int64_t> row = decodeIds(rows.columnView(1));
            ASSERT_FALSE(row.empty());
            EXPECT_EQ(row.back(), rows.columnInt(0));
        }
        if (token == "many") {
            EXPECT_GT(n, 2u) << "rows split as they grew";
        }
    }
    EXPECT_LT(db.queryInt("SELECT count(*) FROM rare").value_or(0), 3) << "rare lists share rows";
}

} // namespace
} // namespace yuesheng::service
