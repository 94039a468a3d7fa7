/*
 * Makes posting lists up in memory, has writePostings copy them from an index's gram table into
 * posting rows, counts and rare lists, and reads them back through IndexLists and intersect.
 * lists() is the source of both sides: makeIndex turns it into documents, and the expected answers
 * come from it by plain set operations. The fixture builds a fresh index for each of its tests, so
 * one can delete tables and stop the copy halfway. The id codec is also tested by itself, without
 * a database.
 */
#include "dump/dump_postings.h"

#include "dump/dump_index.h"
#include "dump/index_lists.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::OpenMode;

// Each token's list, as the build's gram table holds it.
std::map<std::string, std::vector<std::int64_t>> lists() {
    // Each list must ascend, since std::set_intersection works out the expected answers from them.
    // Up to id 30000, aa holds 30000 ids, bb 4285, cc 11, ff 20, gg 15000 and hh 10000.
    std::map<std::string, std::vector<std::int64_t>> l;
    for (std::int64_t id = 1; id <= 30000; ++id) {
        l["aa"].push_back(id); // many rows of postingBytes
        if (id % 7 == 0)
            l["bb"].push_back(id);
        if (id >= 29990)
            l["cc"].push_back(id); // only past all rows of aa but its last; a rare list
        if (id % 1500 == 0)
            l["ff"].push_back(id); // one row, past the rare lists' length
        // Two lists about as dense as each other, whose rows end at other ids.
        if (id % 2 == 0)
            l["gg"].push_back(id);
        if (id % 3 == 0)
            l["hh"].push_back(id);
    }
    l["dd"] = {3};
    for (const std::int64_t big : {std::int64_t{1} << 33, std::int64_t{1} << 40}) {
        l["bb"].push_back(big);
        l["ee"].push_back(big);
    }
    l["ee"].insert(l["ee"].begin(), 1);
    return l;
}

// An index with the build's gram table and its counts. Its rare lists go into two rows: the
// lists of one row must not mix.
void makeIndex(const fs::path& file, Database& db) {
    ASSERT_TRUE(openDumpIndex(file, "test", [](const std::string&) {}));
    sqlite::Transaction t(db);
    db.exec("INSERT INTO meta VALUES ('rare_bits', '1'); INSERT INTO meta VALUES ('exact_bits', "
            "'8')");
    // lists() turned round, from token to ids into id to tokens: id 21 becomes "aa bb hh " and id
    // 3 "aa dd hh ". The map is ordered, so the rows go in by ascending rowid.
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

// The three tables as one sorted list, so that two copies compare equal whatever order their rows
// were written in. The labels count and rare are in lower case and cannot be taken for a token,
// which hex() writes with upper-case letters.
std::vector<std::vector<std::string>> allRows(Database& db) {
    sqlite::Statement st = db.prepare(
        "SELECT hex(token), last, hex(ids) FROM postings UNION ALL SELECT 'count', hex(token), "
        "tracks FROM counts UNION ALL SELECT 'rare', bucket, hex(lists) FROM rare ORDER BY 1, 2");
    std::vector<std::vector<std::string>> rows;
    while (st.step())
        rows.push_back({st.columnText(0), st.columnText(1), st.columnText(2)});
    return rows;
}

class DumpPostingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        makeIndex(m_file, m_db);
        ASSERT_TRUE(writePostings(
            m_db, "", 2, [](const std::string&) {}, [] { return true; }, 30000));
    }
    test::TempFolder m_folder;
    const fs::path m_file = m_folder.path() / "index.sqlite";
    Database m_db{m_file, OpenMode::ReadWriteCreate};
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
        {"rare lists of one row", {"dd", "ee"}, SIZE_MAX},
        {"a list of one row past the rare ones", {"ff", "bb", "aa"}, SIZE_MAX},
        {"two lists as dense as each other", {"hh", "gg"}, SIZE_MAX},
        {"two lists as dense as each other, cut at the limit", {"gg", "hh"}, 7},
        {"two as dense and a sparser third", {"hh", "gg", "bb"}, SIZE_MAX},
        {"two as dense and a third of the last ids alone", {"gg", "hh", "cc"}, SIZE_MAX},
        {"a dense list and one of a single row", {"aa", "ff", "hh"}, SIZE_MAX},
    };
    IndexLists index(m_db, "main");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The expected answer, narrowed list by list; a token without a list counts as an empty
        // one. For aa, bb and cc it is 29995 alone, the one multiple of 7 from 29990 to 30000.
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
        for (const std::string& token : r.tokens)
            EXPECT_EQ(index.count(token),
                      l.contains(token) ? static_cast<std::int64_t>(l.at(token).size()) : 0)
                << token;
        // Cut only after all lists are intersected, so a limit must yield the smallest common ids:
        // aa and bb with 5 give 7, 14, 21, 28, 35.
        if (want.size() > r.limit)
            want.resize(r.limit);
        {
            std::vector<PostingCursor> cursors;
            for (std::size_t i = 0; i < r.tokens.size(); ++i)
                cursors.push_back(index.cursor(r.tokens[i], i));
            EXPECT_EQ(intersect(cursors, r.limit), want);
        }
        if (r.limit != SIZE_MAX)
            continue;
        // The same in steps of three, each going on after the last id of the one before.
        std::vector<PostingCursor> again;
        for (std::size_t i = 0; i < r.tokens.size(); ++i)
            again.push_back(index.cursor(r.tokens[i], i));
        std::vector<std::int64_t> stepped;
        // A full step may have more after it, so the next starts one past its last id; a shorter
        // one ends the walk. The 11 ids of aa and cc come as 3, 3, 3 and 2, while a total that 3
        // divides needs one more, empty step. The bound on stepped ends the loop if ids were ever
        // repeated.
        for (std::int64_t from = PostingCursor::least; stepped.size() <= want.size();) {
            const std::vector<std::int64_t> step = intersect(again, 3, from);
            stepped.insert(stepped.end(), step.begin(), step.end());
            if (step.size() < 3)
                break;
            from = step.back() + 1;
        }
        EXPECT_EQ(stepped, want);
    }
    // The gram table spells a token in hex and postings holds its bytes, hence x'aa' for the token
    // "aa".
    sqlite::Statement rowsOfAa =
        m_db.prepare("SELECT count(*), max(length(ids)) FROM postings WHERE token = x'aa'");
    ASSERT_TRUE(rowsOfAa.step());
    EXPECT_GT(rowsOfAa.columnInt(0), 3) << "the case of many rows is tested";
    EXPECT_LE(rowsOfAa.columnInt(1), static_cast<std::int64_t>(postingBytes));
    // cc, dd and ee are short enough to be rare, so with at most two rows, at least two of them
    // share one.
    EXPECT_LT(m_db.queryInt("SELECT count(*) FROM rare").value_or(0), 3) << "rare lists share rows";
}

TEST_F(DumpPostingsTest, ACopyStoppedAfterAStepGoesOnFromItsLastToken) {
    const std::vector<std::vector<std::string>> inOneGo = allRows(m_db);
    m_db.exec("DELETE FROM postings; DELETE FROM counts; DELETE FROM rare");
    std::string reached;
    int steps = 0;
    const auto record = [&](const std::string& token) {
        reached = token;
        ++steps;
    };
    // The answer is yes only until the first step is recorded, so the copy stops with aa and bb
    // done and must report itself unfinished.
    EXPECT_FALSE(writePostings(
        m_db, "", 2, record, [&] { return steps == 0; }, 30000));
    EXPECT_EQ(reached, "bb") << "two tokens a step";
    EXPECT_TRUE(writePostings(
        m_db, reached, 2, record, [] { return true; }, 30000));
    EXPECT_EQ(allRows(m_db), inOneGo);
}

TEST(DumpPostings, IdsSurviveTheirRowsAndACutOffRowYieldsTheIdsBeforeTheCut) {
    std::vector<std::int64_t> dense, sparse;
    for (std::int64_t id = 5; id < 3000; ++id) {
        dense.push_back(id);
        if (id % 97 == 0)
            sparse.push_back(id * 1000);
    }
    const struct {
        std::string name;
        std::vector<std::int64_t> ids;
    } rows[] = {
        {"one id", {7}},
        {"consecutive ids", dense},
        {"sparse ids", sparse},
        {"gaps past any quotient, ids past 32 bits",
         {1, 2, 127, 128, 16384, std::int64_t{1} << 40, (std::int64_t{1} << 62) + 3}},
    };
    for (const auto& r : rows) {
        for (const int k : {-1, 0, 4, 20}) {
            SCOPED_TRACE(r.name + ", k " + std::to_string(k));
            const std::string bytes = encodeIds(r.ids, k);
            EXPECT_EQ(decodeIds(bytes), r.ids);
            // Without its last byte a row must lose at least one id and make none up: {7} has to
            // decode to nothing.
            const std::vector<std::int64_t> cut = decodeIds(bytes.substr(0, bytes.size() - 1));
            EXPECT_LT(cut.size(), r.ids.size());
            EXPECT_TRUE(std::equal(cut.begin(), cut.end(), r.ids.begin()));
        }
    }
    EXPECT_TRUE(decodeIds("").empty());
    EXPECT_TRUE(decodeIds(encodeIds({})).empty());
    // dense has the 2995 ids from 5 to 2999, and 2995 / 7 is 427 in whole numbers, so they must
    // fit in fewer than 427 bytes.
    EXPECT_LT(encodeIds(dense).size(), dense.size() / 7) << "about a bit an id";
}

} // namespace
} // namespace yuesheng::service
