#pragma once
// Reading lyrics out of a compact store's blocks (store_file.h), for one reader thread:
// the block read last stays decompressed, since neighbours in artist and title order are
// often asked together. A block is never rewritten (updates add new ones), so a block id
// always names the same content.

#include "dump/lyrics_forms.h"
#include "dump/zstd_codec.h"

#include <cstdint>
#include <memory>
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

class BlockReader {
  public:
    explicit BlockReader(std::shared_ptr<const ZstdDictionary> dictionary);

    /// The lyrics of track id in block (frame: its data, asked for only when that block is
    /// not the one kept). Throws std::runtime_error or ZstdError on a damaged block.
    template <class Frame>
    std::optional<TrackLyrics> lyrics(std::int64_t block, Frame frame, std::int64_t id) {
        if (block != m_block) {
            m_block = -1;
            m_decompress.decompress(frame(), m_content, maxBytes());
            m_block = block;
        }
        return findEntry(m_content, id);
    }

  private:
    static std::size_t maxBytes();
    ZstdDecompressor m_decompress;
    std::int64_t m_block = -1;
    std::string m_content;
};

} // namespace yuesheng::service
