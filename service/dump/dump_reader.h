#pragma once
// One reading connection of a DumpStore with its prepared statements: the dump as the main
// database (read in place, without locks), the store's index attached as ix. Only the
// store's own files use it.

#include "dump/block_reader.h"
#include "dump/candidate_cache.h"
#include "dump/dump_index.h"
#include "dump/dump_lyrics.h"
#include "dump/dump_store.h"
#include "dump/index_lists.h"
#include "dump/track_table.h"
#include "store/sqlite_db.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

// Columns 1 and 2 of the search statements of a dump: what a match is decided on; 3 and 4
// the rest of the record from the same row, so that an answered match needs no second read
// of it; 5 its flags where the statement has them at hand (else NULL).
inline constexpr std::string_view searchColumns =
    "t.name, t.artist_name, t.album_name, t.duration, ";

/// A candidate of a search, as read: views valid until the next row is read.
struct CandidateRow {
    std::int64_t id = 0;
    std::string_view title, singer, album;
    double duration = 0;
    std::optional<std::int64_t> bits; ///< when the read had them at hand
    /// A store's: the block that holds the track, which keeps its forms valid for as long
    /// as it is held, and the track's position there; null for a dump. The texts above are
    /// left empty then: the block's forms and packed.album(at) hold them.
    const std::shared_ptr<const TrackBlockCache::Block>* block = nullptr;
    std::size_t at = 0;
    /// A store's, in place of the block: the track's forms kept, which the views are into.
    const std::shared_ptr<const CandidateForms>* forms = nullptr;
};

/// The row a dump's search statement answers (searchColumns).
CandidateRow candidateRow(const sqlite::Statement& row);

struct DumpStore::Reader final : PooledReader {
    // The dump is the main database (read in place, without locks); the index is attached.
    // A store is both, attached (so one snapshot of one file answers a read); the
    // dictionaries and cache are a store's, null for a dump.
    Reader(const DumpStoreOptions& o, const std::shared_ptr<const ZstdDictionary>& dictionary,
           const std::shared_ptr<const TrackDictionary>& trackDictionary,
           const std::shared_ptr<BlockCache>& cache,
           const std::shared_ptr<TrackBlockCache>& trackCache,
           const std::shared_ptr<CandidateCache>& candidates);

    // At rest, its caches go: with maxReaders of them, a busy while would keep their
    // many MiB for good.
    void rest() override { db.releaseMemory(); }

    bool listsWritten();
    /// The rows of the tracks of ids (ascending), each to row until it answers false; an id
    /// of no track is passed over. The one read of candidates, for a dump and a store.
    void rowsOf(const std::vector<std::int64_t>& ids,
                const std::function<bool(const CandidateRow&)>& row);
    /// A store's track, read afresh (not from a block a write may have changed since).
    std::optional<TrackView> track(std::int64_t id);
    /// The search over the gram table, which serves until the build has written the lists.
    sqlite::Statement& gramTable();
    /// The finished index's lists (once listsWritten()).
    IndexLists& lists();
    /// The tracks that hold a token (its hex text): from the lists once written, else from
    /// the build's counts.
    std::int64_t tracksHolding(const std::string& token, bool written);
    /// The first `limit` tracks of an exact key, ascending.
    std::vector<std::int64_t> exactIds(std::int64_t key, std::size_t limit, bool written);

    sqlite::Database db;
    sqlite::Statement built;
    sqlite::Statement begin, commit; // of each read's transaction
    std::optional<sqlite::Statement> tracksOf, flags, record; // a dump's
    std::optional<DumpLyricsReader> lyrics;                   // a dump's
    std::optional<sqlite::ValuePieces> blockData;             // a store's: a block's data
    std::optional<TrackTable> tracks;                         // a store's
    std::optional<IndexLists> index;                          // once the lists are written
    // While the build has not written the lists: its gram table, counts and exact keys.
    std::optional<sqlite::Statement> grams, gramCounts, exactKeys;
    std::string ids; // kept from one search to the next, so that a search allocates little

    std::optional<BlockReader> blocks;          // a store's
    std::shared_ptr<CandidateCache> candidates; // a store's, for all its readers
    std::shared_ptr<PostingRows> postingRows;   // the store's, for all its readers
};

} // namespace yuesheng::service
