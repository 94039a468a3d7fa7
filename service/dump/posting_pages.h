#pragma once
// How SQLite fills the leaf pages of postings (an index b-tree: a WITHOUT ROWID table) when
// it is copied whole into an empty table of its form: each page takes rows in key order
// while they fit, the row that does not goes up to the page above as the key between two
// pages, and the next begins the next page. The import writes the table's rows cut at what
// the page being filled has room for, then copies it so (fillPostings): rows of about
// postingBytes would leave up to one's bytes of a page empty wherever a list ends short.

#include "store/sqlite_db.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yuesheng::service {

class PostingPageFill {
  public:
    /// usableBytes: a page's (the page size less the bytes reserved at its end).
    explicit PostingPageFill(std::size_t usableBytes);
    /// Whether the row (key of keyBytes, last, ids of idsBytes) fits on the page being filled.
    bool fits(std::size_t keyBytes, std::int64_t last, std::size_t idsBytes) const;
    /// The most bytes of ids a row (key of keyBytes, last) can have and fit on the page
    /// being filled, kept on the page itself (not spilled); 0 when none fits.
    std::size_t room(std::size_t keyBytes, std::int64_t last) const;
    /// The row appended: on this page, or when it does not fit, above it, a new page begun.
    void add(std::size_t keyBytes, std::int64_t last, std::size_t idsBytes);

  private:
    std::size_t m_usable, m_free = 0, m_maxLocal;
};

/// Writes the table postings of index again, its lists the same, each cut in rows that fill
/// the leaf pages, in the caller's transaction. replaced: the lists of those tokens, as
/// rows, in place of the table's (ascending by key). lastId: about the greatest id.
void fillPostings(
    sqlite::Database& index,
    const std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>>& replaced,
    std::int64_t lastId);

} // namespace yuesheng::service
