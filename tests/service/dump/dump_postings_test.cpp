#include "dump/dump_postings.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace yuesheng::service {
namespace {

using sqlite::Database;
using sqlite::OpenMode;

// Each token's list, as the build's gram table holds it.
std::map<std::string, std::vector<std::int64_t>> lists() {
    std::map<std::string, std::vector<std::int64_t>> l;
    for (std::int64_t id = 1; id <= 5000; ++id) {
        l["aa"].push_back(id); // many rows of postingBytes
        if (id % 7 == 0)
            l["bb"].push_back(id);
        if (id >= 4990)
            l["cc"].push_back(id); // only past all rows of aa but its last
    }
    l["dd"] = {3};
    for (const std::int64_t big : {std::int64_t{1} << 33, std::int64_t{1} << 40}) {
        l["bb"].push_back(big);
        l["ee"].push_back(big);
    }
    l["ee"].insert(l["ee"].begin(), 1);
    return l;
}

// An index with the build's gram table, its counts, and the posting lists' table.
void makeIndex(Database& db) {
    sqlite::Transaction t(db);
    db.exec("CREATE TABLE gram_counts (token TEXT PRIMARY KEY, tracks INTEGER) WITHOUT ROWID;"
            "CREATE VIRTUAL TABLE grams USING fts5(g, content='', detail=none, columnsize=0, "
            "tokenize='ascii');" +
            std::string(postingsTable));
    std::map<std::int64_t, std::string> documents;
    sqlite::Statement count = db.prepare("INSERT INTO gram_counts VALUES (?1, ?2)");
    for (const auto& [token, ids] : lists()) {
        count.bind(1, token).bind(2, static_cast<std::int64_t>(ids.size())).run();
        count.reset();
        for (const std::int64_t id : ids)
            documents[id] += token + " ";
    }
    sqlite::Statement put = db.prepare("INSERT INTO grams (rowid, g) VALUES (?1, ?2)");
    for (const auto& [id, text] : documents) {
        put.bind(1, id).bind(2, text).run();
        put.reset();
    }
    t.commit();
}

std::vector<std::vector<std::string>> allRows(Database& db) {
    sqlite::Statement st = db.prepare("SELECT token, last, hex(ids) FROM postings ORDER BY 1, 2");
    std::vector<std::vector<std::string>> rows;
    while (st.step())
        rows.push_back({st.columnText(0), st.columnText(1), st.columnText(2)});
    return rows;
}

class DumpPostingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        makeIndex(m_db);
        ASSERT_TRUE(writePostings(
            m_db, "", 2, [](const std::string&) {}, [] { return true; }));
    }
    test::TempFolder m_folder;
    Database m_db{m_folder.path() / "index.sqlite", OpenMode::ReadWriteCreate};
};

TEST_F(DumpPostingsTest, AnIntersectionHoldsTheIdsEveryListHolds) {
    const auto l = lists();
    struct Row {
        std::string name;
        std::vector<std::string> tokens;
        std::size_t limit;
    };
    const Row rows[] = {
        {"one list of many rows", {"aa"}, SIZE_MAX},
        {"one list, cut at the limit", {"aa"}, 10},
        {"a late short list: the long one's rows stepped over", {"aa", "cc"}, SIZE_MAX},
        {"the short one first", {"cc", "aa"}, SIZE_MAX},
        {"three lists", {"aa", "bb", "cc"}, SIZE_MAX},
        {"lists that share nothing", {"cc", "dd"}, SIZE_MAX},
        {"ids past 32 bits", {"bb", "ee"}, SIZE_MAX},
        {"two long lists, cut at the limit", {"aa", "bb"}, 5},
        {"a token without a list", {"aa", "zz"}, SIZE_MAX},
    };
    sqlite::Statement statements[3] = {
        m_db.prepare(
            "SELECT last, ids FROM postings WHERE token = ?1 AND last >= ?2 ORDER BY last"),
        m_db.prepare(
            "SELECT last, ids FROM postings WHERE token = ?1 AND last >= ?2 ORDER BY last"),
        m_db.prepare(
            "SELECT last, ids FROM postings WHERE token = ?1 AND last >= ?2 ORDER BY last"),
    };
    std::vector<std::int64_t> buffers[3];
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::int64_t> want =
            l.contains(r.tokens[0]) ? l.at(r.tokens[0]) : std::vector<std::int64_t>{};
        for (std::size_t i = 1; i < r.tokens.size(); ++i) {
            const std::vector<std::int64_t> other =
                l.contains(r.tokens[i]) ? l.at(r.tokens[i]) : std::vector<std::int64_t>{};
            std::vector<std::int64_t> both;
            std::set_intersection(want.begin(), want.end(), other.begin(), other.end(),
                                  std::back_inserter(both));
            want = both;
        }
        if (want.size() > r.limit)
            want.resize(r.limit);
        {
            std::vector<PostingCursor> cursors;
            for (std::size_t i = 0; i < r.tokens.size(); ++i)
                cursors.emplace_back(statements[i], r.tokens[i], buffers[i]);
            EXPECT_EQ(intersect(cursors, r.limit), want);
        }
        if (r.limit != SIZE_MAX)
            continue;
        // The same in steps of three, each going on after the last id of the one before.
        std::vector<PostingCursor> again;
        for (std::size_t i = 0; i < r.tokens.size(); ++i)
            again.emplace_back(statements[i], r.tokens[i], buffers[i]);
        std::vector<std::int64_t> stepped;
        for (std::int64_t from = PostingCursor::least; stepped.size() <= want.size();) {
            const std::vector<std::int64_t> step = intersect(again, 3, from);
            stepped.insert(stepped.end(), step.begin(), step.end());
            if (step.size() < 3)
                break;
            from = step.back() + 1;
        }
        EXPECT_EQ(stepped, want);
    }
    sqlite::Statement rowsOfAa =
        m_db.prepare("SELECT count(*), max(length(ids)) FROM postings WHERE token = 'aa'");
    ASSERT_TRUE(rowsOfAa.step());
    EXPECT_GT(rowsOfAa.columnInt(0), 3) << "the case of many rows is tested";
    EXPECT_LE(rowsOfAa.columnInt(1), static_cast<std::int64_t>(postingBytes));
}

TEST_F(DumpPostingsTest, ACopyStoppedAfterAStepGoesOnFromItsLastToken) {
    const std::vector<std::vector<std::string>> inOneGo = allRows(m_db);
    m_db.exec("DELETE FROM postings");
    std::string reached;
    int steps = 0;
    const auto record = [&](const std::string& token) {
        reached = token;
        ++steps;
    };
    EXPECT_FALSE(writePostings(m_db, "", 2, record, [&] { return steps == 0; }));
    EXPECT_EQ(reached, "bb") << "two tokens a step";
    EXPECT_TRUE(writePostings(m_db, reached, 2, record, [] { return true; }));
    EXPECT_EQ(allRows(m_db), inOneGo);
}

TEST(DumpPostings, IdsSurviveTheirBytesAndACutOffVarintIsNoId) {
    const std::vector<std::int64_t> ids = {1, 2, 127, 128, 16384, std::int64_t{1} << 40};
    const std::string bytes = encodeIds(ids);
    EXPECT_EQ(decodeIds(bytes), ids);
    EXPECT_EQ(decodeIds(bytes.substr(0, bytes.size() - 1)),
              std::vector<std::int64_t>(ids.begin(), ids.end() - 1));
    EXPECT_TRUE(decodeIds("").empty());
}

} // namespace
} // namespace yuesheng::service
