#pragma once
// The lists of the tokens few tracks hold (at most rareTracks when the index is built),
// most of the index's tokens: packed by a hash of the token into the rows of
//   rare (bucket INTEGER PRIMARY KEY, lists BLOB)
// so that each costs its bytes and its ids rather than a row of the posting lists and one
// of the counts. A row holds entries of varint token length, the token's key (posting_codec.h),
// varint n and n ids as varint deltas (the first from 0), ascending. The token is kept
// whole: two tokens of one row never mix, and a token's count is the length of its list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

/// A token whose list is no longer than this goes into the rare rows at the build.
inline constexpr std::size_t rareTracks = 16;

/// The row of a token's key among 2^bits.
std::int64_t rareBucket(std::string_view key, int bits);
/// The row count (as 2^bits) for about `entries` entries packed in rows, rare lists or
/// exact keys: a few dozen to a row, which costs a byte or so over them all.
int packedRowBits(std::int64_t entries);

struct RareList {
    std::string key;
    std::vector<std::int64_t> ids;
};

/// The list of key in a row's bytes, into ids; false when the row has none.
bool findRare(std::string_view row, std::string_view key, std::vector<std::int64_t>& ids);
/// The same, with where its entry begins and ends in the row (both the row's end when it
/// has none).
bool findRare(std::string_view row, std::string_view key, std::vector<std::int64_t>& ids,
              std::size_t& from, std::size_t& to);
std::vector<RareList> decodeRare(std::string_view row);
void appendRare(std::string& row, std::string_view key, const std::vector<std::int64_t>& ids);

} // namespace yuesheng::service
