#pragma once
// The lists of the tokens few tracks hold (at most rareTracks when the index is built),
// most of the index's tokens: packed by a hash of the token into the rows of
//   rare (bucket INTEGER PRIMARY KEY, lists BLOB)
// so that each costs its bytes and its ids rather than a row of the posting lists and one
// of the counts. A row of 2^bits holds entries of
//   a byte: n - 1 in its low 4 bits, the key's form in its high 4;
//   the token's key (posting_codec.h) in that form: 0-11, that many bytes as they are; 12,
//   varint length and the bytes; 13-15, 1-3 characters of three UTF-8 bytes each (most
//   rare tokens are such trigrams): their 16 bits each make a 48-bit value whose
//   one-to-one hash picks the row by its high bits, so that the entry holds the hash's
//   other 48 - bits bits alone, first in the bits below;
//   bits (bit_stream.h) to the end of a byte: the n ids ascending, each less the one
//   before and 1 (the first as is) Rice-coded with the k that the ids' span (the greatest
//   id at the build) over n + 1 gives: ids spread evenly at any size, they cost what
//   their spread does, not whole varint bytes.
// The token is kept whole: two tokens of one row never mix, and a token's count is the
// length of its list. With bits 0 (one row) an entry stands alone, as the import's spills
// keep them.

#include "store/sqlite_db.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

/// A token whose list is no longer than this goes into the rare rows at the build.
inline constexpr std::size_t rareTracks = 16; // n - 1 in 4 bits

/// The form of a table's rows, as its meta holds it (rare_bits, rare_span).
struct RareRows {
    int bits = 0;          // 2^bits rows
    std::int64_t span = 1; // the greatest id at the build, at least 1
};

/// The rows' form in the meta of db's schema; bits 0 when it has none.
RareRows rareRowsIn(sqlite::Database& db, const std::string& schema);

/// The key's hash, whose high bits pick its row.
std::uint64_t rareHash(std::string_view key);
/// The row of a token's key among 2^bits.
std::int64_t rareBucket(std::string_view key, int bits);
/// The row count (as 2^bits) for about `entries` entries packed in rows, rare lists or
/// exact keys: a few dozen to a row, which costs a byte or so over them all.
int packedRowBits(std::int64_t entries);

struct RareList {
    std::string key;
    std::vector<std::int64_t> ids;
};

/// The list of key in the bytes of its row, into ids; false when the row has none.
bool findRare(std::string_view row, std::string_view key, const RareRows& form,
              std::vector<std::int64_t>& ids);
/// The same, with where its entry begins and ends in the row (both the row's end when it
/// has none).
bool findRare(std::string_view row, std::string_view key, const RareRows& form,
              std::vector<std::int64_t>& ids, std::size_t& from, std::size_t& to);
/// The lists of row `bucket`.
std::vector<RareList> decodeRare(std::string_view row, std::int64_t bucket, const RareRows& form);
/// ids: 1 to rareTracks of them, ascending; key's row is the one appended to.
void appendRare(std::string& row, std::string_view key, const std::vector<std::int64_t>& ids,
                const RareRows& form);

} // namespace yuesheng::service
