#pragma once
// The exact ranks' keys (exactKey: 31 bits of a folded title, or "title singer") of the
// finished index, packed in key order into the rows of
//   exact (first INTEGER PRIMARY KEY, keys BLOB)
// since most keys belong to one track: a row holds the (key, id) pairs of the keys from its
// first up to the next row's, each key's all, in order, as varint their count, a byte k, a
// byte w, then for each pair its key less the pair's before (the first's less the row's
// first) Rice-coded with k (bit_stream.h), and the id in w bits. The import cuts the rows
// where the page being filled has room for no more, at most about exactRowBytes. Lookups
// answer the ids of a key ascending, as the build's table of pairs (exact_keys) does.

#include "store/sqlite_db.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace yuesheng::service {

inline constexpr std::string_view exactTable =
    "CREATE TABLE exact (first INTEGER PRIMARY KEY, keys BLOB);";

/// About the bytes of a row the import writes (a lookup reads half of one).
inline constexpr std::size_t exactRowBytes = 384;

/// The query of a key's row (?1): its first key and its bytes, in schema's exact.
std::string exactRowQuery(const std::string& schema);
/// The first `limit` ids of key in the bytes of its row (which begins at first), ascending,
/// into ids.
void exactIdsIn(std::string_view row, std::int64_t first, std::int64_t key, std::size_t limit,
                std::vector<std::int64_t>& ids);

/// Copies the build's pairs out of exact_keys into the rows of exact; within the caller's
/// transaction.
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
    sqlite::Statement m_row, m_put, m_drop;
    // Whether each (key, id) changed ends in the rows.
    std::map<std::pair<std::int64_t, std::int64_t>, bool> m_pending;
};

} // namespace yuesheng::service
