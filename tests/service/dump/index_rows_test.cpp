// The packed rows of the index's short lists: rare entries in each form of key, and the rows
// of exact pairs, each read back as written.
#include "dump/exact_buckets.h"
#include "dump/rare_lists.h"
#include "store/sqlite_db.h"
#include "support/leaf_pages.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>

namespace yuesheng::service {
namespace {

// Ten keys of different forms share one row, so a lookup has to step over the other entries and
// compare whole keys. Entries come back in the order they were appended, which is why the decoded
// list is checked against keys[] and not against the map, whose order is by key.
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
        {"the bytes a character's 16 bits take", "\x4E\x2D"},
        {"an overlong three-byte form", "\xE0\x80\x80"},
        {"three four-byte characters", "\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB6\xF0\x9F\x8E\xB7"},
        {"a text longer than any gram", "not a gram but a long text"},
        {"eleven bytes", "abcdefghijk"},
    };
    // One row (bits 0) for them all, as the import's spills hold entries.
    const RareRows spill{0, 3000000};
    std::string row;
    std::map<std::string, std::vector<std::int64_t>> lists;
    // Each id is the one before plus 1 to 300000, starting 7, 15, 31, so the ids ascend strictly
    // within every list and from one list to the next, and no two lists share an id.
    std::int64_t next = 3;
    for (const auto& k : keys) {
        std::vector<std::int64_t>& ids = lists[k.key];
        // The key was inserted by the line above, so lists.size() counts it already. The length is
        // 1 plus a remainder below rareTracks, hence from 1 to rareTracks, the most that an entry
        // accepts.
        for (std::size_t n = 0; n < 1 + lists.size() * 3 % rareTracks; ++n)
            ids.push_back(next += 1 + next % 300000);
        appendRare(row, k.key, ids, spill);
    }
    std::vector<std::int64_t> found;
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(findRare(row, k.key, spill, found));
        EXPECT_EQ(found, lists[k.key]);
    }
    // Apart from the empty key these are prefixes of keys the row does hold: "ab" of "abc", two
    // bytes of a three-byte character, two characters of a trigram. A match on a prefix would find
    // them. The vector still holds an earlier list, so a miss has to clear it.
    for (const std::string absent : {"", "ab", "\xE4\xB8", "\xE4\xB8\xAD\xE6\x96\x87"}) {
        EXPECT_FALSE(findRare(row, absent, spill, found));
        EXPECT_TRUE(found.empty());
    }
    const std::vector<RareList> decoded = decodeRare(row, 0, spill);
    ASSERT_EQ(decoded.size(), std::size(keys));
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].key, keys[i].key);
        EXPECT_EQ(decoded[i].ids, lists[keys[i].key]);
    }
    // One missing byte damages the last entry only; the entries before it still decode.
    EXPECT_EQ(decodeRare(row.substr(0, row.size() - 1), 0, spill).size(), std::size(keys) - 1)
        << "a row cut off: the entries before the cut";
    EXPECT_THROW(appendRare(row, "a", std::vector<std::int64_t>(rareTracks + 1, 1), spill),
                 std::invalid_argument);
}

// The 40 characters give 64000 trigrams, numbered from 1 in loop order, and those whose number is
// a multiple of 3 are left out, so 42667 are stored. With 8 bits they crowd into at most 256 rows,
// well over a hundred to a row, where only the rest of the hash separates them; with 21 bits most
// rows hold few or none.
TEST(RareLists, TrigramsOfARowAreToldApartByThePartOfTheirHashTheRowDoesNotGive) {
    // Every trigram of a few hundred characters: many share a row, none its entry.
    std::vector<std::string> characters;
    // Builds the three UTF-8 bytes by hand: 0x4E00 becomes E4 B8 80, so each trigram is nine bytes
    // long.
    for (unsigned c = 0x4E00; c < 0x4E00 + 40; ++c)
        characters.push_back({static_cast<char>(0xE0 | c >> 12),
                              static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))});
    for (const int bits : {8, 16, 21}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        const RareRows form{bits, 3000000};
        std::map<std::int64_t, std::map<std::string, std::vector<std::int64_t>>> rows;
        std::int64_t id = 0;
        for (const std::string& a : characters)
            for (const std::string& b : characters)
                for (const std::string& c : characters)
                    if ((++id % 3) != 0) // the others stay out: keys no row holds
                        rows[rareBucket(a + b + c, bits)][a + b + c] = {id, id + 5000000};
        std::map<std::int64_t, std::string> bytes;
        for (const auto& [bucket, lists] : rows) {
            std::string& row = bytes[bucket];
            for (const auto& [key, ids] : lists)
                appendRare(row, key, ids, form);
            // The entries leave out what the row's number gives, so decoding needs the bucket to
            // restore whole keys.
            const std::vector<RareList> decoded = decodeRare(row, bucket, form);
            ASSERT_EQ(decoded.size(), lists.size());
            for (const RareList& l : decoded)
                ASSERT_EQ(lists.at(l.key), l.ids);
        }
        std::vector<std::int64_t> found;
        // The numbering restarts and the loops run in the same order as above, so id is again the
        // number each trigram was stored under. A bucket without entries gets an empty row here,
        // in which nothing may be found.
        id = 0;
        for (const std::string& a : characters)
            for (const std::string& b : characters)
                for (const std::string& c : characters) {
                    const std::string key = a + b + c;
                    ASSERT_EQ(findRare(bytes[rareBucket(key, bits)], key, form, found),
                              ++id % 3 != 0)
                        << id;
                    // Ids left over from an earlier trigram would show here, since their first id
                    // is not this one's number.
                    if (!found.empty()) {
                        ASSERT_EQ(found.front(), id);
                    }
                }
        std::string one;
        appendRare(one, characters[0] + characters[1] + characters[2], {1}, form);
        // One id of 3M: Rice-coded with k 20, in 21 bits.
        EXPECT_EQ(one.size(), 1 + static_cast<std::size_t>(48 - bits + 21 + 7) / 8)
            << "of the key, the bits the row does not give, in the bytes of its id";
    }
}

TEST(RareLists, IdsOfAnySpreadReadBackAsWrittenAndEntriesEndInWholeBytes) {
    constexpr std::int64_t past32 = std::int64_t{1} << 32;
    constexpr std::int64_t greatest = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> spread16, adjacent16;
    for (std::int64_t i = 0; i < 16; ++i) {
        // The last id is 15 * 187000 + 11 = 2805011, still within the span of 3000000.
        spread16.push_back(i * 187000 + 11);
        adjacent16.push_back(2999984 + i);
    }
    const struct {
        std::string name;
        // The span the row is coded for, not a limit: several cases hold ids beyond it, and these
        // must read back too.
        std::int64_t span;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"one id, the least", 3000000, {0}},
        {"one id, the span", 3000000, {3000000}},
        {"16 ids spread over the span", 3000000, spread16},
        {"16 adjacent ids at its end", 3000000, adjacent16},
        {"ids about 2^32", 3000000, {past32 - 1, past32, past32 + 1}},
        {"ids far past the span (escaped)", 3000000, {5, past32 * 1024, greatest}},
        {"a span of 1", 1, {0, 1, 2, 900}},
        {"a span past 2^32", past32 * 8, {7, past32, past32 * 7 + 3}},
        {"34.9M ids", 34900000, {34899999}},
    };
    const std::string trigram = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& key : {trigram, std::string("word"), std::string(20, 'x')}) {
            const RareRows form{16, c.span};
            // Behind an entry, so that the one read must end where it was written.
            std::string row;
            appendRare(row, key, c.ids, form);
            // Where the first entry ends and the second begins; from and to must give exactly
            // these offsets.
            const std::size_t first = row.size();
            appendRare(row, "\xE4\xB8\xAD", {c.ids.back()}, form);
            std::vector<std::int64_t> found;
            std::size_t from = 0, to = 0;
            ASSERT_TRUE(findRare(row, key, form, found, from, to));
            EXPECT_EQ(found, c.ids);
            EXPECT_EQ(from, 0u);
            EXPECT_EQ(to, first);
            ASSERT_TRUE(findRare(row, "\xE4\xB8\xAD", form, found, from, to));
            EXPECT_EQ(found, std::vector<std::int64_t>{c.ids.back()});
            EXPECT_EQ(to, row.size());
        }
    }
    {
        // A damaged row whose entry says two ids where its one is the greatest there can be:
        // a second would lie past it, so the entry is damage, not an id below zero.
        std::string damaged;
        appendRare(damaged, "word", {greatest}, {16, 3000000});
        // Setting the low bit of the first byte raises the entry's count from one id to two.
        damaged[0] = static_cast<char>(damaged[0] | 1);
        // Gives the second id bits to be read from, so that the entry is not refused merely
        // because the row ends.
        damaged += std::string(16, '\xFF');
        std::vector<std::int64_t> found;
        EXPECT_FALSE(findRare(damaged, "word", {16, 3000000}, found));
        for (const std::int64_t id : found)
            EXPECT_GE(id, 0);
    }
    std::string row;
    EXPECT_THROW(appendRare(row, "abc", {5, 5}, {16, 100}), std::invalid_argument)
        << "ids that do not ascend";
    EXPECT_TRUE(row.empty()) << "nothing of a list refused";
    // 16 ids spread over 3M: about 19 bits each in place of three varint bytes.
    appendRare(row, trigram, spread16, {16, 3000000});
    // The bound is 43 bytes: one ahead, 4 for the 32 bits of key that 16 row bits leave over, and
    // 38 for the ids, where varints would take 48 for the ids alone.
    EXPECT_LE(row.size(), 1u + 4 + 16 * 19 / 8);
}

// The set of pairs is the model: every edit goes to it and to the table alike, and checkAll
// compares the two through the same query, once after the bulk write and once after the edits.
TEST(ExactRows, EachKeyAnswersItsIdsAscendingAndEditsKeepThem) {
    test::TempFolder folder;
    sqlite::Database db(folder.path() / "index.sqlite", sqlite::OpenMode::ReadWriteCreate);
    db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);");
    db.exec(std::string(exactTable));
    // Keys of one track mostly, some of many; ids past 32 bits too.
    std::mt19937_64 random(7);
    std::set<std::pair<std::int64_t, std::int64_t>> pairs;
    for (int i = 0; i < 8000; ++i) {
        // The shift leaves 31 bits, so keys run from 0 to 2^31 - 1; the greatest is added below to
        // be sure it occurs.
        const auto key = static_cast<std::int64_t>(random() >> 33);
        const std::int64_t id = i % 1000 == 0 ? (std::int64_t{1} << 40) + i : i + 1;
        pairs.emplace(key, id);
        // Each of these 160 keys gets 30 further ids, 7 apart, which brings the set to about 12800
        // pairs.
        if (i % 50 == 0)
            for (std::int64_t more = 1; more <= 30; ++more)
                pairs.emplace(key, id + more * 7);
    }
    pairs.emplace((std::int64_t{1} << 31) - 1, 2);
    {
        sqlite::Transaction t(db);
        auto at = pairs.begin();
        // The set hands out its pairs by key and then by id, one a call, until the callback
        // returns false; their number is given beforehand.
        writeExactRows(db, static_cast<std::int64_t>(pairs.size()),
                       [&](std::int64_t& key, std::int64_t& id) {
                           if (at == pairs.end())
                               return false;
                           std::tie(key, id) = *at++;
                           return true;
                       });
        t.commit();
    }
    sqlite::Statement row = db.prepare(exactRowQuery("main"));
    const auto idsOf = [&](std::int64_t key, std::size_t limit) {
        std::vector<std::int64_t> ids;
        const sqlite::Done done(row);
        // The ids are decoded while the statement still stands on its row, as the view is of that
        // row's bytes. A key without a row gives no ids.
        if (row.bind(1, key).step())
            exactIdsIn(row.columnView(1), row.columnInt(0), key, limit, ids);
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
            // The neighbouring key is mostly absent, so this checks that a lookup landing in a row
            // of other keys returns nothing.
            ASSERT_TRUE(idsOf(key ^ 1, SIZE_MAX) == expected(key ^ 1, SIZE_MAX)) << (key ^ 1);
        }
    };
    checkAll("as written");
    {
        // Rows cut where their page's room ends: of each leaf but the last, a few bytes
        // empty, where rows of a fixed size leave half of one.
        std::vector<std::int64_t> unused = yuesheng::test::leafPages(db, "exact", "unused");
        ASSERT_GT(unused.size(), 5u);
        // The last leaf holds whatever remained, so its empty space says nothing about how rows
        // are cut.
        unused.pop_back();
        const std::int64_t all = yuesheng::test::total(unused);
        EXPECT_LT(all, 24 * static_cast<std::int64_t>(unused.size())) << all << " bytes empty";
    }

    sqlite::Transaction t(db);
    ExactEdits edits(db);
    std::int64_t n = 0;
    // Of every three pairs visited the first is removed, and a key with no other id vanishes with
    // it. The other two gain a neighbour id + 1, and upper_bound steps past it so that the loop
    // does not visit its own additions.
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
    // A key before every row's first.
    ASSERT_GT(pairs.begin()->first, 0);
    for (const std::int64_t id : {5, 6}) {
        edits.add(0, id);
        pairs.emplace(0, id);
    }
    // The flush has to come before the commit for the edits to belong to this transaction.
    edits.flush();
    t.commit();
    checkAll("edited");
}

} // namespace
} // namespace yuesheng::service
