#pragma once
// The reads of a finished index's lists (dump_postings.h, rare_lists.h, exact_buckets.h)
// on one connection: the index in schema `schema` ("ix" when attached, "main" else).

#include "dump/dump_index.h"
#include "dump/dump_postings.h"
#include "dump/rare_lists.h"
#include "store/sqlite_db.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace yuesheng::service {

class IndexLists {
  public:
    /// decoded: the store's rows kept decoded for all its readers, or null.
    IndexLists(sqlite::Database& db, const std::string& schema, PostingRows* decoded = nullptr);

    /// The tracks that hold a gram token (its hex text); 0 for one that none holds.
    std::int64_t count(const std::string& token);
    /// The token's list, read forward; one cursor a slot (< matchTokens) at a time. A
    /// 2-gram with a covers row (gram_covers.h): the union of its residual and its covers.
    PostingCursor cursor(const std::string& token, std::size_t slot);
    /// The first `limit` tracks of an exact key, ascending.
    const std::vector<std::int64_t>& exactIds(std::int64_t key, std::size_t limit);

  private:
    // The rare list of key, into m_rare; false when it has none.
    bool rare(const std::string& key);

    sqlite::Database& m_db;
    const std::string m_schema;
    sqlite::Statement m_counts, m_rareRow, m_exactRow, m_covers;
    PostingRows* m_decoded;
    std::vector<sqlite::Statement> m_lists; // matchTokens of them
    // Of each slot, the covering trigrams' statements and rows (deques: kept in place).
    struct CoverSlot {
        std::deque<sqlite::Statement> lists;
        std::deque<std::vector<std::int64_t>> rows;
    };
    std::vector<CoverSlot> m_coverSlots{matchTokens};
    RareRows m_rareRows;
    // Kept from one search to the next, so that a search allocates little.
    std::vector<std::vector<std::int64_t>> m_rows{matchTokens}; // the cursors' decoded rows
    std::vector<std::int64_t> m_rare, m_exact;
};

} // namespace yuesheng::service
