#pragma once
// The bytes of the index's lists.
//   A row of a posting list: varint n, varint the first id, a byte k, then the n - 1 gaps
//   between ids, each less one, Rice-coded with parameter k (the quotient in unary as zero
//   bits ended by a one, then k bits of remainder; bits from the low end of each byte). A
//   quotient of escapeQuotient or more is written as that many zeros, a one and the whole
//   value in 64 bits. Dense lists (a token in a third of the tracks) cost about 3 bits an
//   id, sparse ones about log2 of their mean gap plus 2.
//   Tokens: the index keys a gram by its UTF-8 bytes, not by the hex text the build's
//   FTS5 table needs.

#include "dump/lyrics_forms.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

/// The varint at `at` of bytes (as lyrics_forms.h's appendVarint writes it), and `at` past
/// it; false where it is cut off.
bool nextVarint(std::string_view bytes, std::size_t& at, std::uint64_t& v);
std::size_t varintSize(std::uint64_t v);

/// The Rice parameter for gaps of about meanGap.
int riceParameter(double meanGap);

/// A row of ascending ids; k: the Rice parameter, or -1 for the one that suits these ids.
std::string encodeIds(const std::vector<std::int64_t>& ascending, int k = -1);
/// Bits of the gaps of a row, as encodeIds writes them with k: gap is the id less the one
/// before.
std::uint64_t gapBits(std::uint64_t gap, int k);
/// The bytes of a row of n ids from first with gapBits of bits.
std::size_t rowBytes(std::size_t n, std::int64_t first, std::uint64_t bits);
std::vector<std::int64_t> decodeIds(std::string_view bytes);
/// The same into ids, which it clears first. A row cut off yields the ids before the cut.
void decodeInto(std::string_view bytes, std::vector<std::int64_t>& ids);

/// A gram token's key: the bytes its lower-case hex text stands for (a text that is not
/// such hex stays as it is).
std::string tokenKey(std::string_view hexToken);

} // namespace yuesheng::service
