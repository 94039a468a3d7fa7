#pragma once
// Reading lyrics out of a compact store's blocks (store_file.h), for one reader thread,
// with the blocks read last kept decompressed in a cache all readers share: neighbours in
// artist and title order, and the answers of common searches, are asked again and again.
// A block is never rewritten (updates add new ones), so a block id always names the same
// content.

#include "dump/lyrics_forms.h"
#include "dump/zstd_codec.h"

#include "store/bounded_cache.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace yuesheng::service {

namespace sqlite {
class Database;
}

/// The store's dictionary, digested (level: for compression too, as an update needs).
std::shared_ptr<const ZstdDictionary>
loadDictionary(sqlite::Database& store, std::string_view schema = "main", int level = 12);

/// The start of a block's content, as far as a reader decompressed it: entryBytes of it are
/// whole entries, and whole says whether that is all the block holds.
struct BlockPrefix {
    /// Room for all the block's content, decompressed into its place: the reader that made
    /// it may go on writing past content, never into it.
    std::shared_ptr<const char[]> room;
    std::size_t roomBytes = 0;
    std::string_view content; // the start of room, entryBytes long
    std::size_t entryBytes = 0;
    bool whole = false;
    /// Each whole entry's track id and where it starts, in the block's order: an entry is
    /// found without walking the lines of those before it.
    std::vector<std::pair<std::int64_t, std::size_t>> starts;
};

/// A block's frame as the store keeps it, read a piece at a time: a reader asks only for the
/// bytes the zstd blocks before the entry it wants take.
class FramePieces {
  public:
    virtual ~FramePieces() = default;
    /// The frame's bytes in all. Throws std::runtime_error when the block is not there.
    virtual std::size_t size() = 0;
    /// Its bytes [at, at + n) into to (within size()).
    virtual void read(std::size_t at, std::size_t n, char* to) = 0;
    /// The frame is at hand whole: read it all at once (it need not be at hand later).
    virtual bool atHand() const { return false; }
};

/// Blocks by id, each as far as it was decompressed, within a budget of bytes; and apart,
/// within a budget of their own, the entries read out of them by track id: the lyrics a
/// search answers come again at their own size, where their blocks are some 64 KiB each.
/// Thread-safe.
class BlockCache {
  public:
    explicit BlockCache(std::size_t budgetBytes, std::size_t entryBytes = 0);
    std::shared_ptr<const BlockPrefix> find(std::int64_t block);
    /// Kept unless the cache holds more of that block already.
    void put(std::int64_t block, std::shared_ptr<const BlockPrefix> prefix);
    /// Whether block was read lately (before this ask, which counts as one): a block is kept
    /// from its second read on, so that a first read, the most common kind, writes no memory
    /// of the cache's (fresh memory costs its page faults) and copies nothing into it.
    bool readBefore(std::int64_t block);
    /// The lyrics of track id kept from block (a track whose lyrics changed is in another).
    std::shared_ptr<const TrackLyrics> findEntry(std::int64_t block, std::int64_t id);
    void putEntry(std::int64_t block, std::int64_t id, const TrackLyrics& lyrics);

  private:
    // Parts by block id, each with its share of the budget and a lock of its own: a search
    // reads a score of lyrics, and all readers at once would wait on one lock. Up to 8, of
    // at least 8 MiB each, so that a small budget still keeps a large block.
    static constexpr std::size_t maxParts = 8, leastPartBytes = 8 << 20;
    struct Entry {
        std::int64_t block = 0;
        TrackLyrics lyrics;
    };
    struct Part {
        Part(std::size_t budget, std::size_t entryBudget) : cache(budget), entries(entryBudget) {}
        std::mutex mutex; // guards cache, entries
        BoundedCache<std::int64_t, std::shared_ptr<const BlockPrefix>> cache;
        BoundedCache<std::int64_t, std::shared_ptr<const Entry>> entries; // by track id
    };
    Part& partOf(std::int64_t block);
    std::vector<std::unique_ptr<Part>> m_parts;
    // The blocks read lately, one a slot by a hash of the id (relaxed: a hint); -1: none.
    static constexpr std::size_t readSlots = 4096;
    std::unique_ptr<std::atomic<std::int64_t>[]> m_read;
};

class BlockReader {
  public:
    BlockReader(std::shared_ptr<const ZstdDictionary> dictionary,
                std::shared_ptr<BlockCache> cache = {});

    /// The lyrics of track id in block (frame: its bytes, asked for only when that block is
    /// decompressed no further than id, in this reader or the cache, and then no further
    /// than id's entry needs). Throws std::runtime_error or ZstdError on a damaged block.
    std::optional<TrackLyrics> lyrics(std::int64_t block, FramePieces& frame, std::int64_t id);

    /// The same, the frame's data whole from frame() (a callable answering a string_view),
    /// asked for once when that block is first read.
    template <class Frame,
              class = std::enable_if_t<std::is_invocable_r_v<std::string_view, Frame&>>>
    std::optional<TrackLyrics> lyrics(std::int64_t block, Frame frame, std::int64_t id) {
        struct Whole final : FramePieces {
            explicit Whole(Frame& f) : frame(f) {}
            std::size_t size() override { return data().size(); }
            void read(std::size_t at, std::size_t n, char* to) override { data().copy(to, n, at); }
            bool atHand() const override { return true; }
            std::string_view data() {
                if (!got)
                    got = frame();
                return *got;
            }
            Frame& frame;
            std::optional<std::string_view> got;
        } whole(frame);
        return lyrics(block, static_cast<FramePieces&>(whole), id);
    }

  private:
    std::optional<TrackLyrics> read(std::int64_t block, FramePieces& frame, std::int64_t id);
    void open(std::int64_t block);
    /// Among the entries decompressed so far.
    std::optional<TrackLyrics> known(std::int64_t id) const;
    void startReading(FramePieces& frame);
    /// The frame's bytes read into m_frame up to end at least.
    void readFrame(FramePieces& frame, std::size_t end);
    /// Decompresses on until id's entry is whole or the block ends.
    std::optional<TrackLyrics> readOn(std::int64_t block, FramePieces& frame, std::int64_t id);

    ZstdDecompressor m_decompress;
    std::shared_ptr<BlockCache> m_cache;
    std::int64_t m_block = -1;
    std::shared_ptr<const BlockPrefix> m_prefix; // of m_block, the cache's or the last read
    // Decompressing m_block: the frame's bytes read so far (of m_frameBytes), of which the
    // decompressor took m_frameAt; the content so far into m_room, m_written of it, of which
    // m_entryBytes are whole entries (all of it when m_whole). m_kept: the cache keeps
    // m_room; else m_room is m_own, the reader's alone, which the next block uses again.
    bool m_reading = false, m_whole = false, m_kept = false;
    std::string m_frame;
    std::size_t m_frameBytes = 0, m_frameAt = 0;
    std::shared_ptr<char[]> m_room, m_own;
    std::size_t m_roomBytes = 0, m_ownBytes = 0, m_written = 0, m_entryBytes = 0;
    std::vector<std::pair<std::int64_t, std::size_t>> m_starts; // of m_room's whole entries
};

} // namespace yuesheng::service
