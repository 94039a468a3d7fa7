#pragma once
// Changes to the finished posting lists (dump_postings.h, rare_lists.h) one track at a time,
// as an update of a store makes them: the row that holds (or would hold) the id is read,
// changed and written back, split in two where it grew past postingBytes. A rare list that
// grows past rareTracks moves into the posting lists, with its count; a list there stays
// there however short it gets.

#include "store/sqlite_db.h"

#include <cstdint>
#include <string>
#include <vector>

namespace yuesheng::service {

class PostingEdits {
  public:
    /// On the postings, counts and rare tables of db's main schema (rare_bits in its meta).
    explicit PostingEdits(sqlite::Database& db);

    /// Adds id to the token's list (and one track to its count), unless it is there.
    /// token: the gram's hex text, as indexEntriesOf gives it.
    void add(const std::string& token, std::int64_t id);
    /// Takes id out of the token's list (and one track from its count), if it is there.
    void remove(const std::string& token, std::int64_t id);

  private:
    bool listed(const std::string& key);
    void editRare(const std::string& key, std::int64_t id, bool add);
    // The row whose last id is the least not below id, else the list's last row; false
    // when the list has no row.
    bool rowFor(const std::string& key, std::int64_t id);
    void write(const std::string& key, const std::vector<std::int64_t>& ids);
    void count(const std::string& key, std::int64_t change);

    sqlite::Statement m_at, m_lastRow, m_drop, m_put, m_count, m_listed, m_rareRow, m_putRare,
        m_dropRare;
    int m_bits;
    std::int64_t m_rowLast = 0;
    std::vector<std::int64_t> m_ids;
};

} // namespace yuesheng::service
