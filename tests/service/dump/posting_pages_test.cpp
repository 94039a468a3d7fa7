// The fill of postings' leaf pages, against the pages of a real table.

#include "dump/posting_pages.h"
#include "store/sqlite_db.h"

#include "support/leaf_pages.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace yuesheng::service {
namespace {

constexpr std::string_view form =
    " (token BLOB, last INTEGER, ids BLOB, PRIMARY KEY (token, last)) WITHOUT ROWID";

// Rows of many sizes in key order, copied whole into an empty table as fillPostings copies
// them: each lands on the page the fill says, but on the last two pages.
TEST(PostingPageFill, TellsThePageSqlitePutsEachRowOn) {
    test::TempFolder folder;
    sqlite::Database db(folder.path() / "index.sqlite", sqlite::OpenMode::ReadWriteCreate);
    db.exec("CREATE TABLE rows" + std::string(form) + "; CREATE TABLE postings" +
            std::string(form));
    PostingPageFill fill(static_cast<std::size_t>(db.queryInt("PRAGMA page_size").value()));
    std::mt19937_64 rng(5);
    std::vector<std::size_t> want; // rows on each leaf page
    bool above = false;            // the last row went up between two pages
    sqlite::Transaction t(db);
    sqlite::Statement put = db.prepare("INSERT INTO rows VALUES (?1, ?2, ?3)");
    for (int token = 0; token < 3000; ++token) {
        // Keys of a few bytes to a dozen; lasts past each width of an integer.
        const std::string key = std::to_string(1000 + token) + std::string(rng() % 9, 'k');
        std::int64_t last = static_cast<std::int64_t>(rng() % 3);
        for (int r = 0, rows = 1 + static_cast<int>(rng() % 4); r < rows; ++r) {
            last += static_cast<std::int64_t>(rng() % (std::uint64_t{1} << (rng() % 40)));
            const std::size_t bytes = rng() % 2 ? 900 + rng() % 70 : rng() % 970;
            if (want.empty() || above)
                want.push_back(0);
            above = !fill.fits(key.size(), last, bytes);
            if (!above)
                ++want.back();
            fill.add(key.size(), last, bytes);
            put.bindBlob(1, key).bind(2, last).bindBlob(3, std::string(bytes, 'i')).run();
            put.reset();
            ++last;
        }
    }
    db.exec("INSERT INTO postings SELECT * FROM rows");
    t.commit();
    std::vector<std::size_t> got;
    for (const std::int64_t cells : yuesheng::test::leafPages(db, "postings", "ncell"))
        got.push_back(static_cast<std::size_t>(cells));
    ASSERT_GT(want.size(), 1000u);
    ASSERT_EQ(got.size(), want.size());
    got.resize(got.size() - 2);
    want.resize(want.size() - 2);
    EXPECT_EQ(got, want);
}

} // namespace
} // namespace yuesheng::service
