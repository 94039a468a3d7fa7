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

namespace yuesheng::service {

namespace sqlite {
class Database;
}

/// The store's dictionary, digested (level: for compression too, as an update needs).
std::shared_ptr<const ZstdDictionary>
loadDictionary(sqlite::Database& store, std::string_view schema = "main", int level = 12);

/// Decompressed blocks by id, within a budget of bytes; thread-safe.
class BlockCache {
  public:
    explicit BlockCache(std::size_t budgetBytes) : m_cache(budgetBytes) {}
    std::shared_ptr<const std::string> find(std::int64_t block);
    void put(std::int64_t block, std::shared_ptr<const std::string> content);

  private:
    std::mutex m_mutex; // guards m_cache
    BoundedCache<std::int64_t, std::shared_ptr<const std::string>> m_cache;
};

class BlockReader {
  public:
    BlockReader(std::shared_ptr<const ZstdDictionary> dictionary,
                std::shared_ptr<BlockCache> cache = {});

    /// The lyrics of track id in block (frame: its data, asked for only when that block is
    /// in no cache). Throws std::runtime_error or ZstdError on a damaged block.
    template <class Frame>
    std::optional<TrackLyrics> lyrics(std::int64_t block, Frame frame, std::int64_t id) {
        if (block != m_block || !m_content) {
            m_block = -1;
            m_content = m_cache ? m_cache->find(block) : nullptr;
            if (!m_content)
                m_content = decompressed(block, frame());
            m_block = block;
        }
        return findEntry(*m_content, id);
    }

  private:
    std::shared_ptr<const std::string> decompressed(std::int64_t block, std::string_view frame);
    ZstdDecompressor m_decompress;
    std::shared_ptr<BlockCache> m_cache;
    std::int64_t m_block = -1;
    std::shared_ptr<const std::string> m_content;
};

} // namespace yuesheng::service
