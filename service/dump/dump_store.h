#pragma once
// A dump of the public lyrics database (one SQLite file with the tables tracks and lyrics)
// as a song store: read in place, never written, never copied. Its ids are the dump's
// track ids; a track's lyrics are those its last_lyrics_id names.
//
// Searches go through the service's own index of the dump (dump_index.h), which is built
// in the background from the first start on; until it is complete, searches answer from
// the tracks indexed so far. Records and lyrics by id come from the dump at once.
//
// The file may also be a compact store made from a dump (store_file.h): it holds its own
// index, and answers as the dump it came from did. It may be updated while served; each
// read sees an update whole or not at all.
//
// The room dump/ holds this store, its index (dump_index.h) and that index's posting lists
// (dump_postings.h), and the compact store: its import (store_import.h), its lyrics' forms
// (lyrics_forms.h) in zstd blocks (zstd_codec.h, block_reader.h), and its updates
// (store_update.h, posting_edits.h). It uses store/, core, libzstd and nlohmann_json.

#include "store/reader_pool.h"
#include "store/song_store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace yuesheng::service {

class BlockCache;
class CandidateCache;
class PostingRows;
class TrackBlockCache;
class DumpIndexBuilder;
class TemporaryIndexFile;
class ZstdDictionary;
struct TrackDictionary;
namespace sqlite {
class Statement;
}

/// The dump cannot be served: no such file, no SQLite database, or a column missing.
class DumpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The dump is good, but no index of it can be kept: neither in its place nor in a
/// temporary file for this run (no space, nothing writable).
class DumpIndexError : public DumpError {
  public:
    using DumpError::DumpError;
};

struct DumpStoreOptions {
    std::filesystem::path dump;      ///< or a compact store
    std::filesystem::path indexFile; ///< e.g. dumpIndexPath(dump, ...); unused for a store
    std::size_t batchTracks = 20000; ///< tracks per committed step of the build
};

class DumpStore final : public SongStore {
  public:
    /// Connections to the dump and its index at most (a request waits for a free one, in
    /// the order they came).
    static constexpr std::size_t maxReaders = 16;
    /// A word found in very many tracks (or a title very many tracks have): only the
    /// first matches in track-id order, up to matchBudget among at most candidateBudget
    /// candidates, are sorted, and the best of them answered. Each costs a read of the
    /// dump; the budget keeps a search's cost the same however large the dump.
    static constexpr std::size_t candidateBudget = 1000;
    static constexpr std::size_t matchBudget = 250;
    /// A store's blocks kept decompressed, for all readers. Lyrics asked at random seldom
    /// come again from it; what it holds is for the songs asked often.
    static constexpr std::size_t blockCacheBytes = 32 << 20;
    /// Apart from those blocks, the lyrics read out of them, each at its own size: what the
    /// songs asked often need.
    static constexpr std::size_t lyricsEntryBytes = 16 << 20;
    /// A store's blocks of tracks kept read with the forms searches made of them, for all
    /// readers; and apart, those forms of the candidates searches read, which come again
    /// from there at a fraction of a block's bytes each.
    static constexpr std::size_t trackCacheBytes = 48 << 20;
    static constexpr std::size_t candidateCacheBytes = 24 << 20;
    /// Rows of the lists of words kept decoded, for all readers.
    static constexpr std::size_t postingRowBytes = 32 << 20;

    /// Checks the dump's tables (DumpError with one line saying what is wrong), opens or
    /// creates the index (a foreign or damaged one is set aside; where its place cannot
    /// take it, a temporary one for this run: DumpIndexError when that fails too) and
    /// starts its build. A store is served as it is (DumpError when its import has not
    /// finished).
    DumpStore(DumpStoreOptions options, std::function<void(const std::string&)> log);
    ~DumpStore() override;
    DumpStore(const DumpStore&) = delete;
    DumpStore& operator=(const DumpStore&) = delete;

    std::vector<FoundSong> search(const Query& query, std::size_t limit) override;
    /// The index holds the albums' grams too (the page's search reads past them).
    std::vector<FoundSong> searchWithAlbum(const Query& query, std::size_t limit) override;
    /// Only the exact ranks (the query is the title, or "title singer"), found by key
    /// whatever the words: what a lookup by name needs, without the cost of every word.
    std::vector<FoundSong> searchExact(const Query& query, std::size_t limit);
    std::optional<SongRecord> record(std::int64_t id) override;
    std::optional<SongLyrics> lyrics(std::int64_t id) override;
    /// With one connection for all.
    std::vector<std::optional<SongLyrics>> lyricsOf(const std::vector<std::int64_t>& ids) override;
    std::vector<std::optional<StoredSong>> songsOf(const std::vector<std::int64_t>& ids) override;

    /// Waits until the index is complete; false when it is not within the time.
    bool waitUntilIndexed(std::chrono::milliseconds timeout);
    /// Ends the build after the batch it is in (the next start goes on from there).
    void stopIndexing();

  private:
    struct Reader;
    /// Notices an index file removed or replaced while served (dump_index_file.cpp).
    ReaderPool<Reader>::Lease reader();
    /// Makes the index file again from a reader's copy, on m_remaker.
    void remakeIndex();
    enum class Match { Exact, TitleAndSinger, WithAlbum };
    std::vector<FoundSong> find(const Query& query, std::size_t limit, Match match);
    static std::optional<SongRecord> readRecord(Reader& r, std::int64_t id);
    /// afresh: the reader's tracks read as a write may have left them (false: as the read
    /// before in the same snapshot found them).
    std::optional<SongLyrics> readLyrics(Reader& r, std::int64_t id, bool afresh = true);
    /// read(reader, id) for each id, all with one reader in one read transaction; a failure
    /// is logged as reading what, and is StoreUnavailable.
    template <class Value, class Read>
    std::vector<std::optional<Value>> readRows(const std::vector<std::int64_t>& ids,
                                               std::string_view what, Read read);

    /// The index's state (see openDumpIndex), in its place or in m_temporaryIndex.
    std::optional<std::int64_t> openIndex(const std::string& identity);

    DumpStoreOptions m_options; // indexFile: the one in use
    const std::function<void(const std::string&)> m_log;
    const bool m_compact;
    std::shared_ptr<const ZstdDictionary> m_dictionary;       // a store's lyrics'
    std::shared_ptr<const TrackDictionary> m_trackDictionary; // a store's tracks'
    std::shared_ptr<BlockCache> m_blocks;                     // a store's, for all its readers
    std::shared_ptr<TrackBlockCache> m_trackBlocks;           // a store's, for all its readers
    std::shared_ptr<CandidateCache> m_candidates;             // a store's, for all its readers
    std::shared_ptr<PostingRows> m_postingRows;               // for all readers
    std::unique_ptr<TemporaryIndexFile> m_temporaryIndex;     // goes after every connection
    ReaderPool<Reader> m_readers;

    std::mutex m_indexedMutex; // guards m_indexed
    std::condition_variable m_indexedChanged;
    bool m_indexed = false;
    std::unique_ptr<DumpIndexBuilder> m_builder;
    std::atomic<bool> m_remaking{false};
    std::thread m_remaker; // joined before the readers go
};

} // namespace yuesheng::service
