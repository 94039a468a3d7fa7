// Readers' shared cache of track blocks as a store is updated under them: a write drops the
// blocks it logged and keeps the rest, and served readers never see a track older than one
// they saw before, nor keep one an update replaced. And a group of changes, whose blocks
// are written once at its end, indexes a track changed twice in it by its last names.

#include "dump/dump_index.h"
#include "dump/dump_store.h"
#include "dump/index_lists.h"
#include "dump/store_import.h"
#include "dump/store_update.h"
#include "dump/track_table.h"
#include "service/lyric_service.h"

#include "support/lyric_test_service.h"
#include "support/percent_encoded.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A dense block: blockTracks consecutive ids starting at key, each with a title of its own. The
// content is stored in the block first and then parsed from there, so packed is built from the
// bytes the block itself holds.
std::shared_ptr<const TrackBlockCache::Block> blockOf(std::int64_t key) {
    std::vector<StoredTrack> tracks;
    for (std::int64_t id = key; id < key + static_cast<std::int64_t>(blockTracks); ++id)
        tracks.push_back({id, "t" + std::to_string(id), "a", "b", 1, 0, std::nullopt, id});
    auto b = std::make_shared<TrackBlockCache::Block>();
    b->key = key;
    b->content = packTracks(tracks);
    b->packed.parse(b->content);
    return b;
}

// A block with gaps between its ids. The list must not be empty and must be ascending, because its
// first id becomes the block's key.
std::shared_ptr<const TrackBlockCache::Block> blockOfIds(const std::vector<std::int64_t>& ids) {
    std::vector<StoredTrack> tracks;
    for (const std::int64_t id : ids)
        tracks.push_back({id, "t", "a", "b", 1, 0, std::nullopt, std::nullopt});
    auto b = std::make_shared<TrackBlockCache::Block>();
    b->key = ids.front();
    b->content = packTracks(tracks);
    b->packed.parse(b->content);
    return b;
}

// Both ends are included, so idsFrom(1, 32) gives 32 ids.
std::vector<std::int64_t> idsFrom(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = from; id <= to; ++id)
        ids.push_back(id);
    return ids;
}

TEST(TrackBlockCache, FindsTheBlockThatSpansAnIdHoweverSparseItsIds) {
    // Eleven ids, 1001 to 1010 and then 1100, so this block spans a hundred ids and holds few of
    // them.
    std::vector<std::int64_t> third = idsFrom(1001, 1010);
    third.push_back(1100);
    // Dense; sparse across hundreds of ids; across a few buckets; dense again.
    const std::vector<std::vector<std::int64_t>> blocks = {
        idsFrom(1, 32), {40, 41, 1000}, third, idsFrom(5000, 5031)};
    struct Row {
        std::int64_t id;
        std::optional<std::int64_t> key; // of the block that spans it
    };
    // A block spans an id that lies between its first and last, whether or not it holds that
    // track: 500 is found in block 40, which has only 40, 41 and 1000. An id between two blocks,
    // such as 33, finds none.
    const std::vector<Row> rows = {{-5, std::nullopt},
                                   {0, std::nullopt},
                                   {1, 1},
                                   {32, 1},
                                   {33, std::nullopt},
                                   {40, 40},
                                   {500, 40},
                                   {1000, 40},
                                   {1001, 1001},
                                   {1050, 1001},
                                   {1100, 1001},
                                   {1101, std::nullopt},
                                   {4999, std::nullopt},
                                   {5031, 5000},
                                   {5032, std::nullopt}};
    // Asks for each row's id singly and then for all of them in one call, at the count given. Rows
    // whose block is listed in gone must find nothing.
    const auto expectRows = [&](TrackBlockCache& cache, std::int64_t written,
                                const std::vector<std::int64_t>& gone) {
        std::vector<std::int64_t> ids;
        std::vector<std::optional<std::int64_t>> want;
        for (const Row& r : rows) {
            std::optional<std::int64_t> key = r.key;
            if (key && std::find(gone.begin(), gone.end(), *key) != gone.end())
                key.reset();
            const auto found = cache.find(written, r.id);
            EXPECT_EQ(found ? std::optional(found->key) : std::nullopt, key) << r.id;
            ids.push_back(r.id);
            want.push_back(key);
        }
        // All at once: an id in the block of the one before is left to it (null).
        const auto all = cache.findAll(written, ids);
        // Checked first, because the loop below indexes all by the positions of ids.
        ASSERT_EQ(all.size(), ids.size());
        for (std::size_t k = 0; k < ids.size(); ++k) {
            // For 40, 500 and 1000 in a row, findAll gives block 40 for the first and null for the
            // other two, whereas find gives the block for each of them.
            const bool sameAsBefore = k > 0 && want[k] && want[k] == want[k - 1];
            EXPECT_EQ(all[k] ? std::optional(all[k]->key) : std::nullopt,
                      sameAsBefore ? std::nullopt : want[k])
                << ids[k];
        }
    };
    TrackBlockCache cache(1 << 20);
    for (const auto& ids : blocks)
        cache.put(1, blockOfIds(ids));
    {
        SCOPED_TRACE("all kept");
        expectRows(cache, 1, {});
    }
    // Moves the cache from count 1 to count 2 and drops two blocks by key. The dense ones must now
    // be found at count 2 without being put again.
    cache.advance(1, 2, {40, 1001}, false);
    {
        SCOPED_TRACE("the sparse ones dropped by a write");
        expectRows(cache, 2, {40, 1001});
    }
    // Put at the cache's present count, the dropped blocks are found again over their whole spans,
    // gaps included.
    cache.put(2, blockOfIds(blocks[1]));
    cache.put(2, blockOfIds(blocks[2]));
    {
        SCOPED_TRACE("read again");
        expectRows(cache, 2, {});
    }
    // No keys are listed here; the last argument alone makes the cache drop everything.
    cache.advance(2, 3, {}, true);
    {
        SCOPED_TRACE("all dropped");
        expectRows(cache, 3, {1, 40, 1001, 5000});
    }
}

TEST(TrackBlockCache, AWriteDropsTheBlocksItLoggedAndKeepsTheRest) {
    const std::vector<std::int64_t> keys = {1, 33, 65};
    struct Row {
        const char* name;
        std::int64_t from, to;
        std::vector<std::int64_t> dropped;
        bool whole;
        std::int64_t written;           // the cache's count after
        std::vector<std::int64_t> kept; // found at that count
    };
    // Each row starts from a cache at count 5 holding blocks 1, 33 and 65. The last two rows must
    // change nothing: one starts from 4, which is not the cache's count, and the other does not
    // move forward, so the count stays 5 and block 33 stays although it was listed.
    const std::vector<Row> rows = {
        {"the logged block alone", 5, 6, {33}, false, 6, {1, 65}},
        {"several writes' blocks", 5, 9, {65, 1}, false, 9, {33}},
        {"a key not kept", 5, 6, {97}, false, 6, {1, 33, 65}},
        {"a write that told none", 5, 6, {}, true, 6, {}},
        {"from a count the cache has left", 4, 6, {33}, false, 5, {1, 33, 65}},
        {"to no later count", 5, 5, {33}, false, 5, {1, 33, 65}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TrackBlockCache cache(1 << 20);
        for (const std::int64_t key : keys)
            cache.put(5, blockOf(key));
        cache.advance(r.from, r.to, r.dropped, r.whole);
        EXPECT_EQ(cache.written(), r.written);
        for (const std::int64_t key : keys) {
            const bool kept = std::find(r.kept.begin(), r.kept.end(), key) != r.kept.end();
            // Asks for an id inside the block and not its first, so the lookup has to go by span:
            // for key 33 it asks for 38.
            const auto found = cache.find(r.written, key + 5);
            EXPECT_EQ(found != nullptr, kept) << key;
            if (found) {
                EXPECT_EQ(found->key, key);
            }
        }
        // A block read before the write is not kept after it.
        cache.put(r.written - 1, blockOf(33));
        // Checked only where the count moved on. Id 40 lies in block 33, so when that block was
        // dropped the late put must not bring it back, and when it was kept it must still be
        // there.
        if (r.written > 5) {
            EXPECT_EQ(cache.find(r.written, 40) != nullptr,
                      std::find(r.kept.begin(), r.kept.end(), 33) != r.kept.end());
        }
    }
}

TEST(TrackBlockCache, BlocksDroppedByAWriteLeaveTheBudgetsOrderWhole) {
    // Room for about four blocks: puts past it evict, around the ones a write dropped.
    const std::size_t one = sizeof(TrackBlockCache::Block) + blockOf(1)->content.capacity() +
                            blockOf(1)->packed.parsedBytes();
    TrackBlockCache cache(4 * one + one / 2);
    std::int64_t written = 0, key = 1;
    // The first round puts 1, 33 and 65, drops 65 and 1, and reads 33. So each round leaves one
    // block more, and after a few rounds the puts have to evict while dropped blocks have left
    // gaps in the order.
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 3; ++i, key += static_cast<std::int64_t>(blockTracks))
            cache.put(written, blockOf(key));
        // The newest and one further back, then a block read so that it is kept a round more.
        const std::int64_t newest = key - static_cast<std::int64_t>(blockTracks);
        // The steps of 64 and 32 back from the newest key mean two blocks and one block only while
        // blockTracks is 32.
        cache.advance(written, written + 1, {newest, newest - 64}, false);
        ++written;
        EXPECT_FALSE(cache.find(written, newest));
        // The result is not needed; the call is made for its effect on the order of eviction.
        cache.find(written, newest - 32);
    }
    // After the loop key is one block past the newest, so two blocks back is newest - 32, the one
    // read last. It must have outlived the evictions.
    EXPECT_TRUE(cache.find(written, key - 2 * static_cast<std::int64_t>(blockTracks)));
}

// Runs updates against a real store while services read it. Unlike a fixture shared by a suite, it
// imports the store anew for each test, because the tests write to store.sqlite itself and not to
// copies. serve() does not wait for the index, so a test that needs it waits for it after the
// call.
class ServedUpdateTest : public ::testing::Test {
  protected:
    static constexpr long tracks = 800;

    void SetUp() override {
        test::makeStandInDump(path("dump.sqlite"), tracks, 3);
        ImportOptions o;
        o.dump = path("dump.sqlite");
        o.store = path("store.sqlite");
        ASSERT_TRUE(importDump(o, [](const std::string&) {}).complete);
        fs::create_directories(path("lrc"));
        setenv("XDG_CACHE_HOME", path("cache").c_str(), 1);
    }
    fs::path path(const std::string& name) const { return m_folder.path() / name; }
    // The service over the store alone.
    std::unique_ptr<test::LocalLyricService> serve() const {
        ServiceOptions options;
        options.folder = path("lrc");
        options.upstream.reset();
        options.database = path("store.sqlite");
        return std::make_unique<test::LocalLyricService>(options, [](const std::string&) {});
    }

    // Opening the file truncates it, so one name can serve for round after round, and it is closed
    // on return, before the caller hands it to an update.
    void writeLines(const fs::path& file, const std::vector<Json>& lines) const {
        std::ofstream out(file, std::ios::binary);
        for (const Json& j : lines)
            out << j.dump() << '\n';
    }

    // The round is written into title, album, lyrics and duration, so that an answer mixed from
    // two rounds shows. For id 5 and round 3 they are "t5 r3", "b5 r3", "words r3" and 103; the
    // artist carries no round.
    static Json renamed(std::int64_t id, int round) {
        const std::string r = " r" + std::to_string(round);
        return {{"id", id},
                {"trackName", "t" + std::to_string(id) + r},
                {"artistName", "a" + std::to_string(id)},
                {"albumName", "b" + std::to_string(id) + r},
                {"duration", 100 + round},
                {"instrumental", false},
                {"plainLyrics", "words" + r},
                {"syncedLyrics", Json()}};
    }

    // gtest makes a new fixture object for each test, so each has its own folder. It also outlives
    // the services and databases that are local to a test's body.
    test::TempFolder m_folder;
};

// The round an answer shows (-1: from before the updates), or -2 when its fields disagree,
// its lyrics too where asked.
int roundOf(const std::string& body, bool lyricsToo) {
    const Json j = Json::parse(body, nullptr, false);
    // Anchored to the end, so only a closing " r" and number counts as a round. The matches point
    // into title, album and words, which is why those are named strings and not temporaries.
    static const std::regex round(R"( r([0-9]+)$)");
    std::smatch t, a, l;
    const std::string title = j.value("trackName", ""), album = j.value("albumName", "");
    const std::string words =
        j["plainLyrics"].is_string() ? j["plainLyrics"].get<std::string>() : std::string();
    const bool hasT = std::regex_search(title, t, round);
    const bool hasA = std::regex_search(album, a, round);
    if (!hasT && !hasA)
        return -1;
    // One round must show in title, album and duration together: "t5 r3" with "b5 r2" gives -2,
    // and so does "t5 r3" with "b5 r3" and a duration of 102.
    if (!hasT || !hasA || t[1] != a[1] || j.value("duration", 0.0) != 100 + std::stoi(t[1]))
        return -2;
    if (lyricsToo && (!std::regex_search(words, l, round) || l[1] != t[1]))
        return -2;
    return std::stoi(t[1]);
}

TEST_F(ServedUpdateTest, ReadersAskingWhileUpdatesLandNeverGoBackAndEndOnTheLast) {
    const std::unique_ptr<test::LocalLyricService> served = serve();
    ASSERT_TRUE(served->service().dump()->waitUntilIndexed(std::chrono::seconds(60)));

    // Every fifth track: each block of them is changed by each round, and the blocks
    // between stay as they were.
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 5; id <= tracks; id += 5)
        ids.push_back(id);
    constexpr int rounds = 12, readers = 3;
    std::atomic<int> answers{0};
    // One slot for each reader, sized before the threads start. A reader writes only its own, and
    // the test reads them after the joins, so they need no lock.
    std::vector<std::string> faults(readers);
    // Stopped and joined on every way out: a failed assertion or a throw below shows itself.
    std::vector<std::jthread> threads;
    // The vector of threads is declared after the things they refer to, so on an early return it
    // is destroyed first and its threads are joined while those things still exist.
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r](const std::stop_token& stop) {
            httplib::Client client("127.0.0.1", served->port());
            std::map<std::int64_t, int> seen;
            // The readers start at 0, 37 and 74, so they ask for different tracks at a given step.
            // A reader stops at its first fault, which keeps that message from being overwritten.
            for (std::size_t i = static_cast<std::size_t>(r) * 37;
                 !stop.stop_requested() && faults[std::size_t(r)].empty(); ++i) {
                // Now and then a track between the changed ones, which its block shares.
                const std::int64_t id = i % 4 == 3 ? ids[i % ids.size()] - 1 : ids[i % ids.size()];
                const auto got = client.Get("/api/get/" + std::to_string(id));
                if (!got || got->status != 200) {
                    faults[std::size_t(r)] = "no answer for " + std::to_string(id);
                    break;
                }
                answers.fetch_add(1, std::memory_order_relaxed);
                // The record and its lyrics of one round: never torn by an update between.
                const int round = roundOf(got->body, true);
                // A track not yet answered to this reader counts as -1, so its first answer may
                // show any round, or none.
                int& before = seen.try_emplace(id, -1).first->second;
                // A track between the changed ones must never show a round. A changed one may
                // repeat a round or skip some, but not go back: after round 4, 4 and 6 are right
                // and 3 is a fault.
                if (id % 5 != 0 ? round != -1 : round == -2 || round < before)
                    faults[std::size_t(r)] = "track " + std::to_string(id) + " after round " +
                                             std::to_string(before) + " answered " +
                                             got->body.substr(0, 160);
                before = std::max(before, round);
            }
        });
    for (int round = 0; round < rounds; ++round) {
        std::vector<Json> lines;
        for (const std::int64_t id : ids)
            lines.push_back(renamed(id, round));
        writeLines(path("round.jsonl"), lines);
        const UpdateSummary s =
            applyUpdateFile(path("store.sqlite"), path("round.jsonl"), [](const std::string&) {});
        ASSERT_EQ(s.applied, static_cast<std::int64_t>(ids.size()));
    }
    // Joined here and not left to the destructor, because the faults are read next and must be
    // complete by then.
    for (std::jthread& t : threads) {
        t.request_stop();
        t.join();
    }
    for (const std::string& f : faults)
        EXPECT_EQ(f, "");
    // Without this the test could pass although no reader had been answered at all.
    EXPECT_GT(answers.load(), 0);

    // Read last from what the readers kept: every changed track as the last round left it.
    httplib::Client client("127.0.0.1", served->port());
    for (const std::int64_t id : ids) {
        const auto got = client.Get("/api/get/" + std::to_string(id));
        ASSERT_TRUE(got);
        // Rounds count from 0, so the last of the twelve is 11.
        EXPECT_EQ(roundOf(got->body, true), rounds - 1) << id << ": " << got->body;
    }
}

TEST_F(ServedUpdateTest, AWriteWhoseBlocksAreNotLoggedMakesReadersForgetAllTheyKept) {
    const std::unique_ptr<test::LocalLyricService> served = serve();
    ASSERT_TRUE(served->service().dump()->waitUntilIndexed(std::chrono::seconds(60)));
    httplib::Client client("127.0.0.1", served->port());
    const std::vector<std::int64_t> ids = {1, 40, 41, 700};
    // Fills what the readers keep with the tracks as they are now; otherwise the reads after the
    // write would prove nothing about forgetting.
    for (const std::int64_t id : ids)
        ASSERT_EQ(client.Get("/api/get/" + std::to_string(id))->status, 200);

    // As a writer that logs nothing does: the count moved on, no keys told.
    {
        sqlite::Database db(path("store.sqlite"), sqlite::OpenMode::ReadWrite);
        TrackTable table(db, "main", loadTrackDictionary(db));
        sqlite::Transaction t(db);
        for (const std::int64_t id : ids) {
            // The record found is copied and the copy is changed and put back, so fields not set
            // here, the artist among them, stay as they were. The duration of 107 is what roundOf
            // expects for round 7.
            StoredTrack now = ownedTrack(*table.find(id));
            now.name = "t" + std::to_string(id) + " r7";
            now.album = "b" + std::to_string(id) + " r7";
            now.duration = 107;
            table.put(now);
        }
        // The table's pending blocks have to be written before the commit to be part of this
        // transaction. Emptying track_writes in the same transaction means that no reader can see
        // the new blocks together with their log.
        table.flush();
        db.exec("DELETE FROM track_writes");
        t.commit();
    }
    for (const std::int64_t id : ids) {
        const auto got = client.Get("/api/get/" + std::to_string(id));
        ASSERT_TRUE(got);
        // Lyrics are left out of the check because the write above changed only name, album and
        // duration.
        EXPECT_EQ(roundOf(got->body, false), 7) << id << ": " << got->body;
    }
}

TEST_F(ServedUpdateTest, ATrackChangedTwiceInOneGroupIsIndexedByItsLastNamesAlone) {
    constexpr std::int64_t id = 77;
    // Both changes are to one track in one file. The first gets a title and artist the second does
    // not share, so that what it alone would have put in the index can be told apart.
    Json first = renamed(id, 1), last = renamed(id, 2);
    first["trackName"] = "Zyxwv Intermediate";
    first["artistName"] = "Kkjjh";
    last["trackName"] = "Qqqpr Final";
    writeLines(path("twice.jsonl"), {first, last});
    // Two are applied, as lines are counted here and not distinct tracks.
    ASSERT_EQ(applyUpdateFile(path("store.sqlite"), path("twice.jsonl"), [](const std::string&) {})
                  .applied,
              2);

    sqlite::Database db(path("store.sqlite"), sqlite::OpenMode::ReadOnly);
    IndexLists lists(db, "main");
    // The names must match what the two lines carried, including the albums that renamed() made,
    // as the expected entries are worked out from them.
    const TrackIndexEntries was = *indexEntriesOf("Zyxwv Intermediate", "Kkjjh", "b77 r1");
    const TrackIndexEntries now = *indexEntriesOf("Qqqpr Final", "a77", "b77 r2");
    // A gram's list holds the track if seeking to its id lands on exactly that id and not on
    // another.
    const auto holds = [&](const std::string& gram) {
        return lists.cursor(gram, 0).seek(id) == id;
    };
    for (const std::string& gram : now.grams)
        EXPECT_TRUE(holds(gram)) << gram;
    // Grams that the old and the new names share, as the two albums can, rightly still lead to the
    // track, so only those of the old names alone must be gone.
    for (const std::string& gram : was.grams)
        if (std::find(now.grams.begin(), now.grams.end(), gram) == now.grams.end()) {
            EXPECT_FALSE(holds(gram)) << gram;
        }
    for (const std::int64_t key : now.exactKeys) {
        const std::vector<std::int64_t>& ids = lists.exactIds(key, 100);
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << key;
    }
    // Nothing is filtered here as it was for the grams: no exact key of the old names may still
    // list the track. That holds only while the two sets of names have no exact key in common.
    for (const std::int64_t key : was.exactKeys) {
        const std::vector<std::int64_t>& ids = lists.exactIds(key, 100);
        EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << key;
    }
}

// Searches keep their candidates' forms and the lyrics they answered apart from the blocks:
// after an update, a search finds the tracks by their new names and answers them with their
// new lyrics, not with what it kept from before.
TEST_F(ServedUpdateTest, SearchesAfterAnUpdateAnswerTheNewNamesAndLyrics) {
    const std::unique_ptr<test::LocalLyricService> served = serve();
    ASSERT_TRUE(served->service().dump()->waitUntilIndexed(std::chrono::seconds(60)));
    httplib::Client client("127.0.0.1", served->port());
    const std::vector<std::int64_t> ids = {5, 40, 41, 700};
    // The record of id among a search's answers, or null.
    const auto answered = [&](const std::string& words, std::int64_t id) {
        const auto got = client.Get("/api/search?q=" + test::percentEncoded(words, true));
        EXPECT_TRUE(got && got->status == 200);
        const Json all = got ? Json::parse(got->body, nullptr, false) : Json();
        for (const Json& j : all)
            if (j.value("id", std::int64_t(0)) == id)
                return j;
        return Json();
    };
    std::map<std::int64_t, std::string> titles;
    for (const std::int64_t id : ids) {
        const Json j = Json::parse(client.Get("/api/get/" + std::to_string(id))->body);
        titles[id] = j.at("trackName").get<std::string>();
        // Asked twice before the update, so that the second search can already draw on what the
        // first one left behind.
        for (int ask = 0; ask < 2; ++ask)
            ASSERT_FALSE(answered(titles[id], id).is_null()) << titles[id];
    }
    std::vector<Json> lines;
    for (const std::int64_t id : ids)
        lines.push_back(renamed(id, 4));
    writeLines(path("renamed.jsonl"), lines);
    ASSERT_EQ(applyUpdateFile(path("store.sqlite"), path("renamed.jsonl"), [](const std::string&) {})
                  .applied,
              static_cast<std::int64_t>(ids.size()));
    for (const std::int64_t id : ids) {
        SCOPED_TRACE(id);
        const Json now = answered("t" + std::to_string(id) + " r4", id);
        ASSERT_FALSE(now.is_null()) << "found by its new name";
        // roundOf takes the text of a body, so the one record is written out as JSON again. Its
        // lyrics are checked too, which catches new names answered with old words.
        EXPECT_EQ(roundOf(now.dump(), true), 4) << now.dump();
        // The old title may still find other tracks; only this id must no longer be among them.
        EXPECT_TRUE(answered(titles[id], id).is_null()) << "not by its old one";
    }
}

} // namespace
} // namespace yuesheng::service
