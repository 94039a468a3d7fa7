#pragma once
// Reading lyrics out of a compact store's blocks (store_file.h), for one reader thread,
// with the blocks read last kept decompressed in a cache all readers share: neighbours in
// artist and title order, and the answers of common searches, are asked again and again.
// A block is never rewritten (updates add new ones), so a block id always names the same
// content.

#include "dump/lyrics_forms.h"
#include "dump/zstd_codec.h"

#include "store/bounded_cache.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
    std::string content;
    std::size_t entryBytes = 0;
    bool whole = false;
    /// Each whole entry's track id and where it starts, in the block's order: an entry is
    /// found without walking the lines of those before it.
    std::vector<std::pair<std::int64_t, std::size_t>> starts;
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
};

class BlockReader {
  public:
    BlockReader(std::shared_ptr<const ZstdDictionary> dictionary,
                std::shared_ptr<BlockCache> cache = {});

    /// The lyrics of track id in block (frame: its data, asked for only when that block is
    /// decompressed no further than id, in this reader or the cache). Throws
    /// std::runtime_error or ZstdError on a damaged block.
    template <class Frame>
    std::optional<TrackLyrics> lyrics(std::int64_t block, Frame frame, std::int64_t id) {
        if (m_cache)
            if (const std::shared_ptr<const TrackLyrics> kept = m_cache->findEntry(block, id))
                return *kept;
        std::optional<TrackLyrics> found = read(block, frame, id);
        if (found && m_cache)
            m_cache->putEntry(block, id, *found);
        return found;
    }

  private:
    template <class Frame>
    std::optional<TrackLyrics> read(std::int64_t block, Frame& frame, std::int64_t id) {
        if (block != m_block)
            open(block);
        if (std::optional<TrackLyrics> found = known(id))
            return found;
        if (m_prefix && m_prefix->whole)
            return std::nullopt;
        if (!m_reading)
            startReading(frame());
        return readOn(block, id);
    }
    void open(std::int64_t block);
    /// Among the entries decompressed so far.
    std::optional<TrackLyrics> known(std::int64_t id) const;
    void startReading(std::string_view frame);
    /// Decompresses on until id's entry is whole or the block ends.
    std::optional<TrackLyrics> readOn(std::int64_t block, std::int64_t id);

    ZstdDecompressor m_decompress;
    std::shared_ptr<BlockCache> m_cache;
    std::int64_t m_block = -1;
    std::shared_ptr<const BlockPrefix> m_prefix; // of m_block, the cache's or the last read
    // Decompressing m_block: its frame (its row goes with the statement), the content so
    // far, of which m_entryBytes are whole entries.
    bool m_reading = false;
    std::string m_frame, m_content;
    std::size_t m_entryBytes = 0;
    std::vector<std::pair<std::int64_t, std::size_t>> m_starts; // of m_content's whole entries
};

} // namespace yuesheng::service
