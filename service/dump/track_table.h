#pragma once
// A compact store's tracks: blocks of up to blockTracks consecutive ids (track_pack.h; the
// import cuts some shorter, to fill its pages: TrackPageFill), each a bare zstd frame against
// a dictionary of its own trained on the names, in the table
//   track_blocks   id (no greater than any of its tracks' ids, and greater than every id of
//                  the block before), tracks (how many), data
// that dictionary in track_dictionary, and the artists and albums the blocks tell by number
// in track_artists and track_albums, namesPiece a row:
//   id (the number of the row's first, from 1 on without a gap), data (packNames in a zstd
//   frame against the same dictionary)
// which the import writes and an update leaves as it is. A track is found in the block of the
// greatest id not past its own. For one thread at a time; the block read last is kept parsed, so
// that tracks read in id order cost a block each.

#include "dump/track_pack.h"
#include "dump/zstd_codec.h"
#include "store/sqlite_db.h"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace yuesheng::service {

inline constexpr std::size_t blockTracks = 32;

inline constexpr std::string_view trackTables =
    "CREATE TABLE IF NOT EXISTS track_blocks (id INTEGER PRIMARY KEY, tracks INTEGER, data BLOB);"
    "CREATE TABLE IF NOT EXISTS track_dictionary (id INTEGER PRIMARY KEY, data BLOB);"
    "CREATE TABLE IF NOT EXISTS track_artists (id INTEGER PRIMARY KEY, data BLOB);"
    "CREATE TABLE IF NOT EXISTS track_albums (id INTEGER PRIMARY KEY, data BLOB);";

inline constexpr std::size_t namesPiece = 1024;

/// How SQLite fills the leaf pages of track_blocks as rows are appended in key order: each
/// page takes rows while they fit, and the row that does not starts the next. The import
/// cuts its blocks at what the page being filled has room for, where rows of a fixed count
/// of tracks would leave up to a row's bytes of each page empty.
class TrackPageFill {
  public:
    /// usableBytes: a page's (the page size less the bytes reserved at its end).
    explicit TrackPageFill(std::size_t usableBytes) : m_usable(usableBytes) { newPage(); }
    /// Whether the row (key, tracks, data of dataBytes) fits on the page being filled.
    bool fits(std::int64_t key, std::size_t tracks, std::size_t dataBytes) const;
    /// The most bytes of data a row (key, tracks) can have and fit on the page being filled.
    std::size_t room(std::int64_t key, std::size_t tracks) const;
    /// The row appended, on this page or, when it does not fit, the next.
    void add(std::int64_t key, std::size_t tracks, std::size_t dataBytes);

  private:
    std::size_t cellBytes(std::int64_t key, std::size_t tracks, std::size_t dataBytes) const;
    void newPage();
    std::size_t m_usable, m_free = 0;
};

/// What every block of a store's tracks is read and written with.
struct TrackDictionary {
    std::shared_ptr<const ZstdDictionary> zstd;
    std::shared_ptr<const TrackNames> artists, albums;
};

/// A block's content (packTracks) as the store keeps it: its numbers as they are, its texts
/// in a bare zstd frame (ZstdFrames::Bare: compress and decompress are made so).
std::string storedTracks(ZstdCompressor& compress, std::string_view content);
/// A block's content from what the store keeps (texts: a buffer of the caller's, for the
/// texts decompressed). Throws std::runtime_error or ZstdError when it is damaged.
void readStoredTracks(ZstdDecompressor& decompress, std::string_view stored, std::string& content,
                      std::string& texts);

/// The names kept in table (track_artists, track_albums) of schema, not numbered.
TrackNames loadTrackNames(sqlite::Database& db, std::string_view schema, std::string_view table,
                          const std::shared_ptr<const ZstdDictionary>& dictionary);
/// The data of the row that holds names' number k, as it is now.
std::string storedNamesPiece(ZstdCompressor& compress, const TrackNames& names, std::size_t k);
/// Writes the row of table (in main) that holds names' number k, as it is now.
void storeNamesPiece(sqlite::Database& db, std::string_view table, ZstdCompressor& compress,
                     const TrackNames& names, std::size_t k);

/// The names' dictionary of the store (schema: as attached), digested at level, and its
/// artists.
std::shared_ptr<const TrackDictionary>
loadTrackDictionary(sqlite::Database& db, std::string_view schema = "main", int level = 19);

/// What a search compares and answers of a track, made from its texts once and kept with
/// its block: the title and singer repaired (repairUtf8), and the folded (foldedText)
/// title and singer, each folded from its repaired form. The album's folded form is only
/// for a search that matches in albums too: the block makes it apart (foldedAlbum).
class TrackForms {
  public:
    explicit TrackForms(const TrackView& track);
    std::string_view title() const { return part(0); }
    std::string_view singer() const { return part(1); }
    std::string_view foldedTitle() const { return part(2); }
    std::string_view foldedSinger() const { return part(3); }
    /// Held beside the object itself.
    std::size_t bytes() const { return m_text.capacity(); }

  private:
    std::string_view part(std::size_t i) const {
        const std::size_t from = i ? m_end[i - 1] : 0;
        return std::string_view(m_text).substr(from, m_end[i] - from);
    }
    std::string m_text; // the four, one after the other
    std::array<std::uint32_t, 4> m_end{};
};

/// Each write of a store's tracks moves the count in meta "tracks_written" on by one, and
/// logs the keys of the blocks it wrote or dropped in track_writes (written, key); a write
/// that logs none (the import's) may have changed any. The log keeps the last writes of
/// this many; a reader further behind forgets all it kept.
inline constexpr std::int64_t trackWritesKept = 256;

/// Blocks of tracks read and parsed, shared by all readers of a store (thread-safe), within
/// a budget of bytes, for one count of the store's writes to its tracks: a write moves the
/// count on (meta "tracks_written"); the blocks that the writes since logged are dropped, and
/// where the log does not tell, all.
class TrackBlockCache {
  public:
    struct Block {
        std::int64_t key = 0;
        std::string content;
        PackedTracks packed; // views into content

        Block() = default;
        ~Block();
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        /// Parses content into packed, its numbers of artists and albums those of d.
        void parse(const TrackDictionary* d = nullptr);
        /// The forms of the track at i of packed, made at the first ask and kept with the
        /// block; any thread may ask (the first made is kept, a concurrent one dropped).
        const TrackForms& forms(std::size_t i) const;
        /// The folded (foldedText) album of the track at i, from its repaired form; made and
        /// kept as forms() are.
        std::string_view foldedAlbum(std::size_t i) const;
        /// What the forms made so far hold, in bytes.
        std::size_t formsBytes() const { return m_formsBytes.load(std::memory_order_relaxed); }

        // Read since the cache's eviction last passed it (relaxed: a hint); a block read is
        // kept one round more, so that readers take the cache's lock only shared. Here, not
        // beside the cache's entry: a reader touches the block anyway, not the entry.
        mutable std::atomic<bool> read{false};

      private:
        mutable std::vector<std::atomic<const TrackForms*>> m_forms;
        mutable std::vector<std::atomic<const std::string*>> m_albums;
        mutable std::atomic<std::size_t> m_formsBytes{0};
    };

    explicit TrackBlockCache(std::size_t budgetBytes) : m_budget(budgetBytes) {}
    /// The block whose ids span id, kept at written, or null.
    std::shared_ptr<const Block> find(std::int64_t written, std::int64_t id);
    /// find for each of ids (ascending), at one take of the lock; null too for an id in the
    /// same block as the one before it.
    std::vector<std::shared_ptr<const Block>> findAll(std::int64_t written,
                                                      const std::vector<std::int64_t>& ids);
    void put(std::int64_t written, std::shared_ptr<const Block> block);

    /// The count of writes the blocks kept are true for (-1: none yet).
    std::int64_t written();
    /// Moves the cache from the count from to the count to, dropping the blocks of keys (the
    /// log of the writes between), or all when whole; nothing when it is no longer at from.
    void advance(std::int64_t from, std::int64_t to, const std::vector<std::int64_t>& keys,
                 bool whole);

  private:
    struct Kept {
        std::shared_ptr<const Block> block;
        std::uint64_t turn = 0; // of its entry in m_order (an older entry of its key is stale)
        // What the budget counts of it: its cost when put, or when the eviction last
        // passed it (the forms made since count from then on).
        std::size_t charged = 0;
        bool wide = false; // spans too many buckets to be in m_buckets
    };
    // The blocks kept under one bucket of ids: one or two, but for a written block or so;
    // each with the ids it spans, so that a look finds it without reading the block.
    struct Slot {
        const Kept* kept = nullptr;
        std::int64_t key = 0, last = 0;
    };
    struct Bucket {
        std::array<Slot, 2> first{};
        std::vector<Slot> more;
    };
    std::shared_mutex m_mutex; // guards the rest
    const std::size_t m_budget;
    std::size_t m_bytes = 0;
    std::int64_t m_written = -1;
    // By key in a hash, not a tree: a put and an eviction each find a block at one miss of
    // the processor's caches, not at a walk of a score of them.
    std::unordered_map<std::int64_t, Kept> m_blocks;
    std::map<std::int64_t, const Kept*> m_wide; // the wide ones, by key
    // The eviction's round: (key, turn), the one put or passed last at the back; entries of
    // blocks dropped or passed since are stale and skipped.
    std::deque<std::pair<std::int64_t, std::uint64_t>> m_order;
    std::uint64_t m_turns = 0;
    // Each block but the wide ones under every bucket of ids (id >> bucketShift) it spans:
    // a search's ids are found in a bucket or two, not in a walk down a tree.
    std::unordered_map<std::int64_t, Bucket> m_buckets;

    // The block kept that spans id with the ids it spans; kept null when none.
    Slot locate(std::int64_t id) const;
    void index(Kept& kept);
    void unindex(const Kept& kept);
    void drop(std::unordered_map<std::int64_t, Kept>::iterator at);
    void clear();
};

class TrackTable {
  public:
    /// Over the tables in schema of db, which outlives it; cache: a reader's, shared with
    /// the store's other readers.
    TrackTable(sqlite::Database& db, std::string_view schema,
               std::shared_ptr<const TrackDictionary> dictionary,
               std::shared_ptr<TrackBlockCache> cache = {});
    ~TrackTable();
    TrackTable(const TrackTable&) = delete;
    TrackTable& operator=(const TrackTable&) = delete;

    /// The track, or nullopt; its texts are valid until the next call on this table.
    /// Throws std::runtime_error or ZstdError on a damaged block.
    std::optional<TrackView> find(std::int64_t id);
    /// The tracks of ids (ascending), each to track as the block that holds it (which keeps
    /// its texts and forms for as long as it is held) and its position there (the track is
    /// block->packed.at(at): a search reads only the fields it needs), until track answers
    /// false; an id of no track is passed over. Same throws as find. For a reader:
    /// what put() and remove() have not flushed yet is not seen. An id whose block neither
    /// the cache nor the block before holds is first offered to elsewhere, which answers
    /// what track would when it passed the track on itself, else nullopt (read the block).
    void each(const std::vector<std::int64_t>& ids,
              const std::function<bool(const std::shared_ptr<const TrackBlockCache::Block>&,
                                       std::size_t)>& track,
              const std::function<std::optional<bool>(std::int64_t)>& elsewhere = {});
    /// The block read from the table last (not found in the cache): tells a block just read.
    const TrackBlockCache::Block* lastRead() const { return m_lastRead; }
    /// Forgets the block kept, which a write by another connection may have changed, and
    /// reads how far the writes have come: at the start of each read of a reader that is
    /// not the writer.
    void forget();
    /// The count of the store's writes to its tracks this read is at (as forget() read it).
    std::int64_t writtenCount() const { return m_writtenCount; }

    /// The ids in (from, to], ascending.
    std::vector<std::int64_t> idsIn(std::int64_t from, std::int64_t to);
    std::int64_t count();

    /// Writes the track in (a new one or over the one of its id), in the caller's
    /// transaction; its block is written at flush(), and find() sees it before.
    void put(const StoredTrack& track);
    /// Takes the track out, as put() writes; false when there was none.
    bool remove(std::int64_t id);
    /// Writes each block that put() and remove() changed since the last flush once, as one
    /// write of the tracks, logged (trackWritesKept), in the caller's transaction.
    void flush();
    /// Writes tracks with ascending ids, all past the last one kept, in blocks of their own.
    void append(const std::vector<StoredTrack>& tracks);

  private:
    // Reads the block that would hold id into m_packed (false when there is none).
    bool load(std::int64_t id, bool askCache = true);
    // The changed block that holds or would hold id, taken from the table when create;
    // null when it is none changed (or none at all).
    std::vector<StoredTrack>* changed(std::int64_t id, bool create);
    void prepareWrites();
    void write(std::int64_t key, const std::vector<StoredTrack>& tracks);
    // Moves the count of writes on; answers the count now.
    std::int64_t wrote();
    // Brings the shared cache up to the count of writes this read sees.
    void catchUp();

    sqlite::Database& m_db;
    std::string m_schema;
    std::shared_ptr<const TrackDictionary> m_dictionary;
    ZstdDecompressor m_decompress;
    std::unique_ptr<ZstdCompressor> m_compress;      // made at the first write
    std::unique_ptr<TrackNames> m_artists, m_albums; // the store's, numbered: at the first write
    sqlite::Statement m_blockOf;
    std::optional<sqlite::Statement> m_put, m_drop, m_wrote, m_keyOf, m_log, m_prune;
    std::shared_ptr<TrackBlockCache> m_cache;
    std::optional<sqlite::Statement> m_written, m_writes; // with m_cache
    std::int64_t m_writtenCount = 0;
    std::shared_ptr<const TrackBlockCache::Block> m_block;      // read last
    const TrackBlockCache::Block* m_lastRead = nullptr;         // from the table
    std::map<std::int64_t, std::vector<StoredTrack>> m_changed; // by key, to flush()
    std::string m_texts;                                        // of the block read last
    std::vector<std::int64_t> m_keys;
};

} // namespace yuesheng::service
