// A run the RunMaker writes holds each gram's ids as std::sort orders the (gram, id)
// pairs of its tracks, whatever the threads and batches they came in.

#include "dump/index_run_maker.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace yuesheng::service {
namespace {

using Lists = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

// Builds the reference without a RunMaker: all pairs of all batches in one vector, sorted by the
// key's bytes and then by id, so a key comes before any longer one it begins. Repeated pairs are
// kept, not merged.
Lists expectedOf(const std::vector<std::vector<NamedTrack>>& batches) {
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    for (const auto& batch : batches)
        for (const NamedTrack& t : batch) {
            std::vector<index_runs::GramKey> grams;
            std::int64_t exact[2];
            if (packedEntriesOf(t.name, t.artist, t.album, grams, exact))
                for (const auto& g : grams)
                    pairs.emplace_back(index_runs::unpackKey(g), t.id);
        }
    std::sort(pairs.begin(), pairs.end());
    Lists lists;
    for (const auto& [key, id] : pairs) {
        // Equal keys are adjacent after the sort, so a change of key starts the next list.
        if (lists.empty() || lists.back().first != key)
            lists.push_back({key, {}});
        lists.back().second.push_back(id);
    }
    return lists;
}

// The loop has no step of its own: takeIds both appends the ids and moves the cursor on, so the
// key has to be read first.
Lists runOf(const std::filesystem::path& file) {
    Lists lists;
    for (index_runs::RunCursor c(file); c.valid();) {
        lists.push_back({c.key(), {}});
        c.takeIds(lists.back().second);
    }
    return lists;
}

// Ids ascend by step. For i = 27 the title ends in "bba13807": the letters are i in base 26,
// lowest digit first, and 27 * 7919 % 100003 is 13807. The artist takes only seven forms, so its
// grams gather many ids while the titles bring in many grams.
std::vector<NamedTrack> numbered(std::int64_t from, std::int64_t n, std::int64_t step,
                                 const std::string& artist) {
    std::vector<NamedTrack> tracks;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string letters = {static_cast<char>('a' + i % 26),
                                     static_cast<char>('a' + i / 26 % 26),
                                     static_cast<char>('a' + i / 676 % 26)};
        tracks.push_back({from + i * step, "曲 " + letters + std::to_string(i * 7919 % 100003),
                          artist + std::to_string(i % 7), "", 0});
    }
    return tracks;
}

TEST(RunMaker, WritesTheGramsAsSortedPairsGiveThem) {
    struct Case {
        const char* name;
        std::size_t threads;
        std::vector<std::vector<NamedTrack>> runs; // each a batch, or more
        // How many successive batches go into one run: 3 batches at 3 a run make one file, 2
        // batches at 1 a run make two. It has to divide the number of batches, or the last slice
        // would reach past the end.
        std::size_t batchesPerRun;
    };
    const std::vector<Case> cases = {
        {"one track", 1, {{{7, "後來", "劉若英", "後來", 0}}}, 1},
        {"nothing to list but one",
         2,
         {{{1, "", "no title", "", 0}, {2, "ab", "", "", 0}, {3, "", "", "", 0}}},
         1},
        {"more parts than tracks", 4, {{{10, "love song", "", "", 0}, {11, "love", "", "", 0}}}, 1},
        {"keys of twelve bytes and their prefixes",
         3,
         {{{1, "\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", "", "", 0},
           {2, "\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", "ab", "abc", 0},
           {3, "a", "abcd", "\xF0\x9D\x84\x9E", 0}}},
         1},
        {"a gram's ids over parts and batches, past 31 bits",
         3,
         {numbered(100, 40, 3, "歌手"), numbered(300, 40, 5, "歌手"),
          numbered(4000000000, 30, 1, "歌手")},
         3},
        {"more grams than the first table holds, in two runs",
         2,
         {numbered(1, 3000, 1, "artist "), numbered(5000, 2000, 2, "singer ")},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder dir;
        // One maker serves all runs of a case. Each run is compared with its own batches alone, so
        // grams kept from the run before would fail the second.
        RunMaker maker(c.threads);
        for (std::size_t at = 0, run = 0; at < c.runs.size(); at += c.batchesPerRun, ++run) {
            const std::vector<std::vector<NamedTrack>> batches(
                c.runs.begin() + static_cast<std::ptrdiff_t>(at),
                c.runs.begin() + static_cast<std::ptrdiff_t>(at + c.batchesPerRun));
            for (const auto& batch : batches)
                maker.fold(batch);
            const std::string name = "run" + std::to_string(run);
            // Writes what was folded since the last write, so every batch of the run must be
            // folded before it.
            maker.write(dir.path(), name);
            EXPECT_EQ(runOf(dir.path() / (name + ".run")), expectedOf(batches)) << name;
        }
    }
}

} // namespace
} // namespace yuesheng::service
