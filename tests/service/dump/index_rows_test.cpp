// The packed rows of the index's short lists: rare entries in each form of key, and the rows
// of exact pairs, each read back as written.
#include "dump/exact_buckets.h"
#include "dump/rare_lists.h"
#include "store/sqlite_db.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace yuesheng::service {
namespace {

TEST(RareLists, EachFormOfKeyFindsItsOwnListAndNoOther) {
    const struct {
        std::string name;
        std::string key;
    } keys[] = {
        {"one ascii character", "a"},
        {"an ascii trigram", "abc"},
        {"one three-byte character", "\xE4\xB8\xAD"},
        {"a trigram of three-byte characters", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97"},
        {"two- and three-byte characters", "\xC3\xA9\xE4\xB8\xAD"},
        {"the bytes a packed character is held in", "\x4E\x2D"},
        {"an overlong three-byte form", "\xE0\x80\x80"},
        {"three four-byte characters", "\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB6\xF0\x9F\x8E\xB7"},
        {"a text longer than any gram", "not a gram but a long text"},
        {"eleven bytes", "abcdefghijk"},
    };
    std::string row;
    std::map<std::string, std::vector<std::int64_t>> lists;
    std::int64_t next = 3;
    for (const auto& k : keys) {
        std::vector<std::int64_t>& ids = lists[k.key];
        for (std::size_t n = 0; n < 1 + lists.size() * 3 % rareTracks; ++n)
            ids.push_back(next += 1 + next % 300000);
        appendRare(row, k.key, ids);
    }
    std::vector<std::int64_t> found;
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(findRare(row, k.key, found));
        EXPECT_EQ(found, lists[k.key]);
    }
    for (const std::string absent : {"", "ab", "\xE4\xB8", "\xE4\xB8\xAD\xE6\x96\x87"}) {
        EXPECT_FALSE(findRare(row, absent, found));
        EXPECT_TRUE(found.empty());
    }
    const std::vector<RareList> decoded = decodeRare(row);
    ASSERT_EQ(decoded.size(), std::size(keys));
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].key, keys[i].key);
        EXPECT_EQ(decoded[i].ids, lists[keys[i].key]);
    }
    EXPECT_EQ(decodeRare(row.substr(0, row.size() - 1)).size(), std::size(keys) - 1)
        << "a row cut off: the entries before the cut";

    std::string trigram;
    appendRare(trigram, keys[3].key, {1});
    EXPECT_EQ(trigram.size(), 1u + 6 + 1) << "its characters in two bytes each";
    EXPECT_THROW(appendRare(trigram, "a", std::vector<std::int64_t>(rareTracks + 1, 1)),
                 std::invalid_argument);
}

TEST(ExactRows, EachKeyAnswersItsIdsAscendingAndEditsKeepThem) {
    test::TempFolder folder;
    sqlite::Database db(folder.path() / "index.sqlite", sqlite::OpenMode::ReadWriteCreate);
    db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);");
    db.exec(std::string(exactTable));
    // Keys of one track mostly, some of many; ids past 32 bits too.
    std::mt19937_64 random(7);
    std::set<std::pair<std::int64_t, std::int64_t>> pairs;
    for (int i = 0; i < 8000; ++i) {
        const auto key = static_cast<std::int64_t>(random() >> 33);
        const std::int64_t id = i % 1000 == 0 ? (std::int64_t{1} << 40) + i : i + 1;
        pairs.emplace(key, id);
        if (i % 50 == 0)
            for (std::int64_t more = 1; more <= 30; ++more)
                pairs.emplace(key, id + more * 7);
    }
    pairs.emplace(0, 1);
    pairs.emplace((std::int64_t{1} << 31) - 1, 2);
    {
        sqlite::Transaction t(db);
        auto at = pairs.begin();
        writeExactRows(db, static_cast<std::int64_t>(pairs.size()),
                       [&](std::int64_t& key, std::int64_t& id) {
                           if (at == pairs.end())
                               return false;
                           std::tie(key, id) = *at++;
                           return true;
                       });
        t.commit();
    }
    const int bits =
        static_cast<int>(*db.queryInt("SELECT value FROM meta WHERE key = 'exact_bits'"));
    sqlite::Statement row = db.prepare("SELECT keys FROM exact WHERE bucket = ?1");
    const auto idsOf = [&](std::int64_t key, std::size_t limit) {
        std::vector<std::int64_t> ids;
        const sqlite::Done done(row);
        if (row.bind(1, exactBucket(key, bits)).step())
            exactIdsIn(row.columnView(0), key, bits, limit, ids);
        return ids;
    };
    const auto expected = [&](std::int64_t key, std::size_t limit) {
        std::vector<std::int64_t> ids;
        for (auto it = pairs.lower_bound({key, 0});
             it != pairs.end() && it->first == key && ids.size() < limit; ++it)
            ids.push_back(it->second);
        return ids;
    };
    const auto checkAll = [&](const char* when) {
        SCOPED_TRACE(when);
        std::int64_t before = -1;
        for (const auto& [key, id] : pairs) {
            if (key == before)
                continue;
            before = key;
            ASSERT_EQ(idsOf(key, SIZE_MAX), expected(key, SIZE_MAX)) << key;
            ASSERT_EQ(idsOf(key, 3), expected(key, 3)) << key;
            ASSERT_TRUE(idsOf(key ^ 1, SIZE_MAX) == expected(key ^ 1, SIZE_MAX)) << (key ^ 1);
        }
    };
    checkAll("as written");

    sqlite::Transaction t(db);
    ExactEdits edits(db);
    std::int64_t n = 0;
    for (auto it = pairs.begin(); it != pairs.end(); ++n) {
        if (n % 3 == 0) {
            edits.remove(it->first, it->second);
            it = pairs.erase(it);
        } else {
            edits.add(it->first, it->second + 1);
            edits.add(it->first, it->second); // there already
            pairs.emplace(it->first, it->second + 1);
            it = pairs.upper_bound({it->first, it->second + 1});
        }
    }
    t.commit();
    checkAll("edited");
}

} // namespace
} // namespace yuesheng::service
