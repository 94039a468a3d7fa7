#pragma once
// The import's index build: the same finished index as DumpIndexBuilder's (dump_index.h),
// made without its gram table, since nothing is served from the store while it is made.
//   runs   the tracks' names read from the dump in id order and folded on `threads`
//          threads; every runTracks tracks their (gram, id) and (exact key, id) pairs,
//          sorted in memory, go to a run file (index_runs.h) in the folder `runs`;
//   merge  the runs read together in key order: a key's list is the concatenation of its
//          lists in the runs (a run's ids all follow the run's before); a long list goes
//          straight into its rows of postings and counts, a rare one (rare_lists.h) into
//          a spill file by its hash's high bits;
//   covers the common 2-grams cut down to their residuals (gram_covers.h);
//   rows   the spills sorted by their rows (rare), the exact pairs merged into theirs
//          (exact), and the index marked built, in one transaction.
// Cut short it goes on: after the last whole run; in the merge, after the last committed
// step of tokensPerStep tokens, whose meta row holds the key reached and the spills'
// lengths (longer spills are cut back to them).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace yuesheng::service {

struct ImportIndexOptions {
    std::filesystem::path dump;
    /// Made by openDumpIndex, not built (nor begun by DumpIndexBuilder).
    std::filesystem::path index;
    /// The build's own files; removed once the index is built.
    std::filesystem::path runs;
    std::size_t batchTracks = 20000; ///< read and folded at a time; keepGoing asked between
    std::size_t runTracks = 1 << 17; ///< tracks a run
    std::size_t threads = 4;
    /// Each step's end syncs its 16 spills: beside the lyrics pass, which keeps the disk
    /// busy, 1 << 17 a step made the merge twice as long as alone.
    std::size_t tokensPerStep = 1 << 20;
    /// false ends the build there, to go on at the next start.
    std::function<bool()> keepGoing;
    /// The id reached, after every batch read.
    std::function<void(std::int64_t)> progress;
};

/// True once the index is built; false when keepGoing said stop.
bool buildImportIndex(const ImportIndexOptions& options,
                      const std::function<void(const std::string&)>& log);

} // namespace yuesheng::service
