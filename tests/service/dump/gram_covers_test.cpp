// A common 2-gram kept as its residual beside its covering trigrams reads, as a search reads
// it, the tracks that hold it: only in rare trigrams, as a whole word, in common trigrams
// before or after a character, and after updates that add, rename and remove tracks and
// make a rare trigram common. Every list and count is checked against the tracks' own grams.

#include "dump/dump_index.h"
#include "dump/dump_postings.h"
#include "dump/gram_covers.h"
#include "dump/index_lists.h"
#include "dump/posting_codec.h"
#include "dump/store_import.h"
#include "dump/store_update.h"
#include "store/sqlite_db.h"

#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

// Of each token, the tracks whose own grams hold it.
std::map<std::string, std::set<std::int64_t>> gramsOfTracks(StoreUpdater& store) {
    std::map<std::string, std::set<std::int64_t>> want;
    for (const std::int64_t id : store.tracks().idsIn(0, std::int64_t{1} << 40)) {
        const std::optional<TrackView> t = store.tracks().find(id);
        if (!t)
            continue;
        if (const auto e = indexEntriesOf(t->name, t->artist, t->album))
            for (const std::string& g : e->grams)
                want[g].insert(id);
    }
    return want;
}

// Every token's list as a search reads it, and its count, against the tracks' grams;
// answers the tokens kept as their residual.
std::set<std::string> expectListsOfTheTracks(StoreUpdater& store) {
    const auto want = gramsOfTracks(store);
    IndexLists lists(store.db(), "main");
    for (const auto& [token, ids] : want) {
        SCOPED_TRACE(token);
        std::vector<PostingCursor> cursors;
        cursors.push_back(lists.cursor(token, 0));
        EXPECT_EQ(intersect(cursors, ids.size() + 1), std::vector(ids.begin(), ids.end()));
        EXPECT_EQ(lists.count(token), static_cast<std::int64_t>(ids.size()));
    }
    std::set<std::string> covered;
    sqlite::Statement st = store.db().prepare("SELECT hex(token) FROM covers");
    while (st.step()) {
        std::string hex = st.columnText(0);
        for (char& c : hex)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        covered.insert(hex);
    }
    return covered;
}

std::size_t residualIds(sqlite::Database& db, std::string_view key) {
    sqlite::Statement st = db.prepare("SELECT ids FROM postings WHERE token = ?1");
    st.bindBlob(1, key);
    std::size_t n = 0;
    while (st.step())
        n += decodeIds(st.columnView(0)).size();
    return n;
}

TEST(GramCovers, ACoversRowNamesItsTrigramsBeforeAndAfter) {
    for (const std::string gram : {"qz", "\xE6\x9C\x88\xE5\x85\x89"}) {
        SCOPED_TRACE(gram);
        const std::vector<std::string> trigrams = {gram + "a", "b" + gram, gram + "\xE6\x9C\x88",
                                                   "\xE5\x85\x89" + gram};
        EXPECT_EQ(coveringTrigrams(gram, coversRow(gram, trigrams)), trigrams);
    }
}

TEST(GramCovers, TheListsOfAStoreAndOfItsUpdatesAreTheTracksGrams) {
    const test::TempFolder folder;
    const fs::path dump = folder.path() / "dump.sqlite", store = folder.path() / "store.sqlite";
    test::makeStandInDump(dump, 300, 3);
    {
        sqlite::Database db(dump, sqlite::OpenMode::ReadWrite);
        sqlite::Statement put =
            db.prepare("INSERT INTO tracks (id, name, artist_name, album_name, duration, "
                       "last_lyrics_id) VALUES (?1, ?2, ?3, '', 200, NULL)");
        std::int64_t id = 100000;
        const auto add = [&](int n, const std::string& name, const std::string& artist) {
            for (int i = 0; i < n; ++i) {
                put.bind(1, ++id).bind(2, name).bind(3, artist + std::to_string(i)).run();
                put.reset();
            }
        };
        add(20, "qzaa", "s");   // "qz" first in a common trigram
        add(20, "bbqz", "t");   // last in one
        add(5, "qz", "u");      // a whole word
        add(5, "cqzc", "v");    // only in rare trigrams
        add(20, "月光曲", "w"); // a CJK 2-gram in a common trigram ...
        add(4, "月光", "x");    // ... and as a whole word
    }
    ImportOptions o;
    o.dump = dump;
    o.store = store;
    ASSERT_TRUE(importDump(o, [](const std::string&) {}).complete);

    StoreUpdater updater(store);
    const std::string qz = "717a", moon = "e69c88e58589";
    {
        SCOPED_TRACE("as imported");
        const std::set<std::string> covered = expectListsOfTheTracks(updater);
        ASSERT_TRUE(covered.contains(qz));
        ASSERT_TRUE(covered.contains(moon));
        EXPECT_EQ(residualIds(updater.db(), "qz"), 10u) << "the whole words and the rare ones";
        EXPECT_EQ(residualIds(updater.db(), "\xE6\x9C\x88\xE5\x85\x89"), 4u);
    }
    const std::vector<std::int64_t> ids = updater.tracks().idsIn(0, std::int64_t{1} << 40);
    std::map<std::string, std::vector<std::int64_t>> named; // the tracks of each kind
    for (const std::int64_t id : ids)
        if (const auto t = updater.tracks().find(id))
            named[std::string(t->name)].push_back(id);
    for (const char* name : {"qzaa", "bbqz", "qz", "cqzc"})
        ASSERT_GE(named[name].size(), 2u) << name;
    {
        sqlite::Transaction t(updater.db());
        std::int64_t next = 900000;
        const auto change = [&](std::int64_t id, const std::string& name) {
            TrackChange c;
            c.id = id;
            c.title = name;
            c.artist = "up" + std::to_string(id);
            c.duration = 100;
            updater.apply(c);
        };
        change(named["qzaa"][0], "cqzd");   // keeps "qz", loses its cover
        change(named["bbqz"][0], "bbqz x"); // keeps both
        change(named["cqzc"][0], "qzab");   // keeps "qz", now covered
        updater.remove(named["qz"][0]);
        updater.remove(named["qzaa"][1]);
        updater.remove(named["cqzc"][1]);
        change(++next, "qz");   // a new whole word
        change(++next, "xbqz"); // new, covered
        change(++next, "月光"); // new, a whole word
        for (int i = 0; i < 14; ++i)
            change(++next, "qzcy"); // "qzc": 3 + 14 tracks, into the common lists
        updater.flush();
        t.commit();
    }
    SCOPED_TRACE("updated");
    expectListsOfTheTracks(updater);
    EXPECT_TRUE(updater.db().queryInt("SELECT 1 FROM counts WHERE token = X'717a63'").has_value())
        << "a rare trigram made common";
}

} // namespace
} // namespace yuesheng::service
