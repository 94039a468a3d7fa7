#pragma once
// Changes to the finished posting lists (dump_postings.h) one track at a time, as an update
// of a store makes them: the row that holds (or would hold) the id is read, changed and
// written back, split in two where it grew past postingBytes.

#include "store/sqlite_db.h"

#include <cstdint>
#include <string>
#include <vector>

namespace yuesheng::service {

class PostingEdits {
  public:
    /// On the postings and gram_counts tables of db's main schema.
    explicit PostingEdits(sqlite::Database& db);

    /// Adds id to the token's list (and one track to its count), unless it is there.
    void add(const std::string& token, std::int64_t id);
    /// Takes id out of the token's list (and one track from its count), if it is there.
    void remove(const std::string& token, std::int64_t id);

  private:
    // The row whose last id is the least not below id, else the list's last row; false
    // when the list has no row.
    bool rowFor(const std::string& token, std::int64_t id);
    void write(const std::string& token, const std::vector<std::int64_t>& ids);
    void count(const std::string& token, int change);

    sqlite::Statement m_at, m_lastRow, m_drop, m_put, m_count;
    std::int64_t m_rowLast = 0;
    std::vector<std::int64_t> m_ids;
};

} // namespace yuesheng::service
