#pragma once
// The exact ranks' keys (exactKey: 31 bits of a folded title, or "title singer") of the
// finished index, packed by their high bits into the rows of
//   exact (bucket INTEGER PRIMARY KEY, keys BLOB)
// since most keys belong to one track: a row holds its (key, id) pairs in order, as varint
// their count, a byte k, a byte w, then for each pair the key's low bits less the pair's
// before Rice-coded with k (bit_stream.h), and the id in w bits. Lookups answer the ids of
// a key ascending, as the build's table of pairs (exact_keys) does.

#include "store/sqlite_db.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace yuesheng::service {

inline constexpr std::string_view exactTable =
    "CREATE TABLE exact (bucket INTEGER PRIMARY KEY, keys BLOB);";

/// The row of a key among 2^bits.
std::int64_t exactBucket(std::int64_t key, int bits);
/// The first `limit` ids of key (of row 2^bits) in the row's bytes, ascending, into ids.
void exactIdsIn(std::string_view row, std::int64_t key, int bits, std::size_t limit,
                std::vector<std::int64_t>& ids);

/// Copies the build's pairs out of exact_keys into the rows of exact, and records their
/// bits in meta (exact_bits); within the caller's transaction.
void writeExactRows(sqlite::Database& index);
/// The same from `pairs` pairs that next() gives in order of (key, id), each once, until it
/// answers false.
void writeExactRows(sqlite::Database& index, std::int64_t pairs,
                    const std::function<bool(std::int64_t& key, std::int64_t& id)>& next);

/// Changes of the rows as an update makes them: they wait for flush(), which reads and
/// writes each row they touch once.
class ExactEdits {
  public:
    explicit ExactEdits(sqlite::Database& db);
    /// Unless it is there.
    void add(std::int64_t key, std::int64_t id);
    /// If it is there.
    void remove(std::int64_t key, std::int64_t id);
    /// Writes the changes since the last flush, in the caller's transaction: before its
    /// commit, and before the rows are read.
    void flush();

  private:
    int m_bits;
    sqlite::Statement m_get, m_put, m_drop;
    // Of each row changed, whether each (low bits, id) changed ends in it.
    std::map<std::int64_t, std::map<std::pair<std::int64_t, std::int64_t>, bool>> m_pending;
};

} // namespace yuesheng::service
