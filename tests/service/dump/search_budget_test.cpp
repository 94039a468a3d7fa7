// Where a search's budgets bind (a word in more tracks than candidateBudget), the index
// answers what the budgets' own rule gives, worked out here from every track's names: of
// the exact key's tracks, in id order, the first candidateBudget, kept up to matchBudget
// matches; then of the tracks that hold the rarest tokens of the words (by their exact
// counts), in id order, the first candidateBudget not seen already, kept up to matchBudget
// matches; the best of those answered. A count a little off, or a list out of order, picks
// other tracks here.

#include "dump/dump_index.h"
#include "dump/dump_store.h"
#include "store/query.h"
#include "store/sqlite_db.h"
#include "support/best_matches.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace yuesheng::service {
namespace {

struct Listed {
    std::int64_t id;
    std::string title, singer, album; // folded
    TrackIndexEntries entries;
};

class SearchBudget : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = new test::TempFolder;
        const auto dump = s_folder->path() / "dump.sqlite";
        test::makeStandInDump(dump, 8000);
        s_tracks = new std::vector<Listed>;
        s_counts = new std::map<std::string, std::int64_t>;
        sqlite::Database db(dump, sqlite::OpenMode::ReadOnly);
        sqlite::Statement st =
            db.prepare("SELECT id, name, artist_name, album_name FROM tracks ORDER BY id");
        while (st.step()) {
            auto e = indexEntriesOf(st.columnView(1), st.columnView(2), st.columnView(3));
            if (!e)
                continue;
            for (const std::string& g : e->grams)
                ++(*s_counts)[g];
            s_tracks->push_back({st.columnInt(0), foldedText(repairUtf8(st.columnText(1))),
                                 foldedText(repairUtf8(st.columnText(2))),
                                 foldedText(repairUtf8(st.columnText(3))), std::move(*e)});
        }
        s_store =
            new DumpStore({dump, s_folder->path() / "index.sqlite"}, [](const std::string&) {});
        ASSERT_TRUE(s_store->waitUntilIndexed(std::chrono::seconds(120)));
    }
    static void TearDownTestSuite() {
        delete s_store;
        delete s_counts;
        delete s_tracks;
        delete s_folder;
    }

    // The rule's answer; candidates: how many tracks hold the words' tokens.
    static std::vector<std::int64_t> ruled(const Query& q, std::size_t limit, bool withAlbum,
                                           std::size_t& candidates) {
        std::vector<test::RankedMatch> hits;
        std::set<std::int64_t> seen;
        const auto consider = [&](const Listed& t) {
            if (!seen.insert(t.id).second)
                return false;
            const auto rank = q.rank(t.title, t.singer, withAlbum ? t.album : std::string());
            if (!rank || t.title.empty())
                return false;
            hits.push_back({*rank, t.title, t.singer, t.id});
            return true;
        };
        const std::int64_t key = exactKey(q.normalised());
        std::size_t taken = 0, kept = 0;
        for (const Listed& t : *s_tracks) {
            const auto& keys = t.entries.exactKeys;
            if (std::find(keys.begin(), keys.end(), key) == keys.end())
                continue;
            if (taken++ == DumpStore::candidateBudget || kept == DumpStore::matchBudget)
                break;
            kept += consider(t);
        }
        const std::vector<std::string> tokens = selectiveTokens(q, [](const std::string& t) {
            const auto it = s_counts->find(t);
            return it == s_counts->end() ? std::int64_t{0} : it->second;
        });
        taken = kept = candidates = 0;
        for (const Listed& t : *s_tracks) {
            const auto& g = t.entries.grams;
            if (tokens.empty() || !std::ranges::all_of(tokens, [&](const std::string& token) {
                    return std::binary_search(g.begin(), g.end(), token);
                }))
                continue;
            ++candidates;
            if (taken < DumpStore::candidateBudget && kept < DumpStore::matchBudget) {
                ++taken;
                if (!seen.contains(t.id))
                    kept += consider(t);
            }
        }
        return test::bestIds(std::move(hits), limit);
    }

    static inline test::TempFolder* s_folder = nullptr;
    static inline std::vector<Listed>* s_tracks = nullptr;
    static inline std::map<std::string, std::int64_t>* s_counts = nullptr;
    static inline DumpStore* s_store = nullptr;
};

TEST_F(SearchBudget, ACommonWordAnswersWhatTheBudgetsRuleGives) {
    const std::string rows[] = {"o", "e", "a o", "n", "r e", "乐", "o e", "s t i"};
    for (const std::string& text : rows) {
        for (const bool withAlbum : {false, true}) {
            SCOPED_TRACE(text + (withAlbum ? ", with albums" : ""));
            const Query q(text);
            std::size_t candidates = 0;
            const std::vector<std::int64_t> want = ruled(q, 100, withAlbum, candidates);
            ASSERT_GT(candidates, DumpStore::candidateBudget) << "the budget binds";
            std::vector<std::int64_t> got;
            for (const FoundSong& f :
                 withAlbum ? s_store->searchWithAlbum(q, 100) : s_store->search(q, 100))
                got.push_back(f.record.id);
            EXPECT_EQ(got, want);
        }
    }
}

} // namespace
} // namespace yuesheng::service
