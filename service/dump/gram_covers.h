#pragma once
// Fewer gram lists: a 2-gram "ab" inside a word of three or more characters lies inside one
// of that word's trigrams ("abX" or "Xab"), so the tracks that hold a common 2-gram are the
// union of the lists of the common trigrams that hold it and of a residual: the tracks
// those miss (it is only in rare trigrams there, or a whole word). The import keeps only
// the residual in the 2-gram's rows of postings, where that is smaller, and its covering
// trigrams in a row of
//   covers (token BLOB PRIMARY KEY, grams BLOB)
// grams: per covering trigram a byte, the bytes of its third character with 0x80 set when
// that character comes first ("Xab"), then those bytes. Its count stays the whole list's,
// so that the choice of the rarest tokens is unchanged. The covering trigrams are fixed
// when the row is written (a list in counts never leaves it), and an update keeps the
// residual whole: a track whose covering trigrams miss the 2-gram is in it. A residual may
// hold more tracks than it needs to; the union is the same set.
// A served dump's own index (dump_index.h) is cut down the same way once its lists are
// written.

#include "store/sqlite_db.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

/// A 2-gram whose trigrams that hold it are more than this keeps its whole list: each is
/// one more list a search reads where it reads the 2-gram's.
inline constexpr std::size_t maxCovers = 12;

/// UTF-8 characters of a token's key.
std::size_t gramCharacters(std::string_view key);

/// The covers row of gram, from the keys of its covering trigrams.
std::string coversRow(std::string_view gram, const std::vector<std::string>& trigrams);
/// The keys of the covering trigrams of gram in its covers row.
std::vector<std::string> coveringTrigrams(std::string_view gram, std::string_view row);

/// The last step over the lists of a build: each common 2-gram that it pays for is cut down
/// to its residual, with its covers row, in the caller's transaction. Resumable: a 2-gram
/// with a covers row is done. lastId: about the greatest id, for the lists' density.
void writeCovers(sqlite::Database& index, std::int64_t lastId,
                 const std::function<void(const std::string&)>& log);

} // namespace yuesheng::service
