#pragma once
// Rows of the posting lists (dump_postings.h) kept decoded, for all readers of a store: the
// lists of common words are read by search after search, and a row decoded costs more than
// one copied. A row is found by its bytes (their hash, then the bytes themselves), not by
// its key, so that a row an update rewrote under the same key is never answered for it.
// Thread-safe.

#include "store/bounded_cache.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

class PostingRows {
  public:
    explicit PostingRows(std::size_t budgetBytes);

    /// ids: the row's ids (decodeInto), from the rows kept, or decoded and kept.
    void decode(std::string_view row, std::vector<std::int64_t>& ids);

  private:
    // Gaps of 16 bits where every one fits (the lists of common words), else the ids of
    // 32 bits (a store's ids fit): a row kept costs about what its bytes do, twice.
    struct Row {
        std::string bytes;
        std::uint32_t first = 0;
        std::vector<std::uint16_t> gaps; // each id less the one before
        std::vector<std::uint32_t> ids;  // when gaps is empty: all of them
    };
    // Parts by hash, each with a lock of its own, as in BlockCache.
    static constexpr std::size_t parts = 8;
    struct Part {
        explicit Part(std::size_t budget) : cache(budget) {}
        std::mutex mutex; // guards cache
        BoundedCache<std::size_t, std::shared_ptr<const Row>> cache;
    };
    std::vector<std::unique_ptr<Part>> m_parts;
};

} // namespace yuesheng::service
