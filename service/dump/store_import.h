#pragma once
// `yuesheng-service import DUMP STORE`: the dump read once into a compact store
// (store_file.h). In steps, each committed as it goes so that an import cut short goes on
// from where it stopped:
//   names       the tracks' names in id order
//   dictionary  zstd's builder trained on the entries of a sample of tracks, read from the
//               dump while the names are copied
//   lyrics      each track's current lyrics in its least form (lyrics_forms.h), in blocks
//               of about blockBytes, tracks in order of artist and title; the dump is read
//               in its own order and staged by the tracks' places (lyrics_staging.h); every
//               block is decompressed again and compared before it is kept; the tracks'
//               flags and blocks (their places) are kept by track id in the table places
//   index       the dump index (dump_index.h) built into the store itself from sorted runs
//               of its pairs in files beside it (import_index.h), not through its gram table;
//               on half the threads while the lyrics step reads the dump, whose readers
//               wait on the disk about half their time
//   pack        the tracks, with their places, packed into zstd blocks of consecutive ids
//               (track_table.h) on the lyrics step's threads; the plain table the steps
//               before wrote, and the places, dropped
// Memory stays bounded: 8 bytes a track for the order (5 more for the places at the end of
// the lyrics step), the staging buffers (128 MB at most), two staging partitions, a few
// blocks, a batch of tracks to pack, the index's run being made (24 bytes a gram of
// batchTracks * 4 tracks, twice while it is sorted), and SQLite's caches.

#include "dump/lyrics_forms.h"
#include "dump/lyrics_staging.h"
#include "dump/zstd_codec.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace yuesheng::service {

class ImportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ImportOptions {
    std::filesystem::path dump, store;
    LyricsForms forms = LyricsForms::Ours;
    std::size_t blockBytes = 64 * 1024;
    int level = 6; ///< zstd's
    /// zstd's search in place of the level's own (lazy over matches of 4 bytes, three steps
    /// deep): dfast over 5, its two tables of 2^17 entries, the dictionary's attached. On
    /// the lyrics' blocks about 0.3 times the level's compression time for 7% more bytes;
    /// greedy over 5 one step deep was 0.5 times for 4% more, fast 0.22 for 15% more.
    ZstdSearch search{
        .strategy = 2, .hashLog = 17, .chainLog = 17, .minMatch = 5, .attached = true};
    std::size_t dictionaryBytes = 112 * 1024;
    std::size_t batchTracks = 20000; ///< tracks a transaction of the names and lyrics steps
    /// Of the lyrics step: readers of the dump that make its entries, then compressors;
    /// of the names step, readers of the dump; of the order, SQLite's sorter; of the pack
    /// step, compressors.
    std::size_t threads = 4;
    /// Tracks a staging partition of the lyrics step (lyrics_staging.h): one is sorted in
    /// memory at a time, the next read meanwhile.
    std::size_t partitionTracks = 1 << 15;
    /// Asked between batches: false ends the import there, to go on at the next run.
    std::function<bool()> keepGoing;
};

struct ImportSummary {
    bool complete = false;
    std::int64_t tracks = 0;  ///< in the store
    std::int64_t entries = 0; ///< tracks with lyrics, written by this run
    std::int64_t leftOut = 0; ///< of those, kept in a form that leaves a text out
    std::int64_t blocks = 0;  ///< written by this run
};

/// Makes the store from the dump, or goes on with one made from the same dump; over a
/// complete store made from another dump, brings it up to date by what changed.
/// ImportError when the dump cannot be read or STORE is something else.
ImportSummary importDump(const ImportOptions& options,
                         const std::function<void(const std::string&)>& log);

namespace sqlite {
class Statement;
}

namespace store_import {
/// The texts (plain, synced) of the row a statement answers for key; nullopt when there is
/// no row or no text at all.
std::optional<TrackLyrics> lyricsRow(sqlite::Statement& read, std::int64_t key);
/// The steps after the names, on the store being made (store_lyrics_import.cpp). The
/// blocks' dictionary, trained on a sample of the dump's lyrics (empty when they are too
/// few to learn from), reads the dump alone: it is made while the names step runs.
std::string trainDictionary(const ImportOptions& options,
                            const std::function<void(const std::string&)>& log);
/// Keeps it in the store, the lyrics step next.
void keepDictionary(const ImportOptions& options, const std::string& dictionary);
/// The tracks' names' dictionary (track_table.h), trained on the dump's names, which the
/// store's are: made beside the names step too, and kept in the store before the lyrics
/// step (store_pack_import.cpp).
std::string trainNamesDictionary(const ImportOptions& options,
                                 const std::function<void(const std::string&)>& log);
void keepNamesDictionary(const ImportOptions& options, const std::string& dictionary);
bool writeLyrics(const ImportOptions& options, ImportSummary& summary,
                 const std::function<void(const std::string&)>& log);
/// The lyrics step's pass over the dump, going on with ranges where a run before stopped
/// (lyrics_stage_pass.cpp); false when asked to stop, at a checkpoint.
bool stageLyrics(const ImportOptions& options, const TrackOrder& order, StagingFiles& staging,
                 std::vector<StagingFiles::ReadRange> ranges,
                 const std::function<void(const std::string&)>& log);
/// The index step's build (import_index.h) on threads of its own, from where a run before
/// left it (store_import.cpp); false when asked to stop. Thread-safe beside the lyrics
/// step's pass, which writes nothing into the store.
bool buildIndexLists(const ImportOptions& options, std::size_t threads,
                     const std::function<void(const std::string&)>& log);
/// The last step (store_pack_import.cpp).
bool packTrackTable(const ImportOptions& options,
                    const std::function<void(const std::string&)>& log);
/// Over a complete store of another dump: what changed (store_refresh.cpp).
bool refreshStore(const ImportOptions& options, ImportSummary& summary,
                  const std::function<void(const std::string&)>& log);
} // namespace store_import

} // namespace yuesheng::service
