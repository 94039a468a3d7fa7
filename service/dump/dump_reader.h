#pragma once
// One reading connection of a DumpStore with its prepared statements: the dump as the main
// database (read in place, without locks), the store's index attached as ix. Only the
// store's own files use it.

#include "dump/block_reader.h"
#include "dump/dump_index.h"
#include "dump/dump_lyrics.h"
#include "dump/dump_store.h"
#include "dump/index_lists.h"
#include "store/sqlite_db.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

// Columns 1 and 2 of the search statements: what a match is decided on; 3 and 4 the rest of
// the record from the same row, so that an answered match needs no second read of it; 5 its
// flags where the statement has them at hand (else NULL).
inline constexpr std::string_view searchColumns =
    "t.name, t.artist_name, t.album_name, t.duration, ";

struct DumpStore::Reader final : PooledReader {
    // The dump is the main database (read in place, without locks); the index is attached.
    // A store is both: attached, with its tracks as the dump's (so one snapshot of one file
    // answers a read); dictionary and cache are a store's, null for a dump.
    Reader(const DumpStoreOptions& o, const std::shared_ptr<const ZstdDictionary>& dictionary,
           const std::shared_ptr<BlockCache>& cache);

    // At rest, its caches go: with maxReaders of them, a busy while would keep their
    // many MiB for good.
    void rest() override { db.releaseMemory(); }

    bool listsWritten();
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
    sqlite::Statement tracksOf, flags, built, record;
    std::optional<DumpLyricsReader> lyrics;       // a dump's
    std::optional<sqlite::Statement> storeLyrics; // a store's: the track's name and block
    std::optional<IndexLists> index;              // once the lists are written
    // While the build has not written the lists: its gram table, counts and exact keys.
    std::optional<sqlite::Statement> grams, gramCounts, exactKeys;
    std::string ids; // kept from one search to the next, so that a search allocates little

    std::optional<BlockReader> blocks; // a store's
};

} // namespace yuesheng::service
