#pragma once
// Changes to the finished posting lists (dump_postings.h, rare_lists.h) one track at a time,
// as an update of a store makes them: the row that holds (or would hold) the id is read,
// changed and written back, split in two where it grew past postingBytes; the changes to a
// common list wait for flush(), which reads and writes each row they touch once. A rare list that
// grows past rareTracks moves into the posting lists, with its count; a list there stays
// there however short it gets. A 2-gram kept as its residual (gram_covers.h) has its count
// changed by add and remove, and its residual by remove and cover.

#include "dump/rare_lists.h"
#include "store/sqlite_db.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace yuesheng::service {

class PostingEdits {
  public:
    /// On the postings, counts and rare tables of db's main schema (rare_bits and rare_span
    /// in its meta).
    explicit PostingEdits(sqlite::Database& db);

    /// Adds id to the token's list (and one track to its count), unless it is there.
    /// token: the gram's hex text, as indexEntriesOf gives it.
    void add(const std::string& token, std::int64_t id);
    /// Takes id out of the token's list (and one track from its count), if it is there.
    /// A 2-gram kept as its residual: the caller says the track held it (and adds only a
    /// gram the track did not hold).
    void remove(const std::string& token, std::int64_t id);
    /// After the adds and removes of a track: grams, its tokens now (sorted). Each 2-gram
    /// kept as its residual whose covering trigrams the track lacks has it in the residual.
    void cover(const std::vector<std::string>& grams, std::int64_t id);
    /// Writes the changes to common lists made since the last flush, in the caller's
    /// transaction: before its commit, and before the lists are read.
    void flush();

  private:
    bool listed(const std::string& key);
    // The covering trigrams of a 2-gram kept as its residual; empty for any other key.
    const std::vector<std::string>& covers(const std::string& key);
    void flushList(const std::string& key, const std::map<std::int64_t, bool>& edits);
    void editRare(const std::string& key, std::int64_t id, bool add);
    // The row whose last id is the least not below id, else the list's last row; false
    // when the list has no row.
    bool rowFor(const std::string& key, std::int64_t id);
    void write(const std::string& key, const std::vector<std::int64_t>& ids);
    void count(const std::string& key, std::int64_t change);

    sqlite::Statement m_at, m_lastRow, m_drop, m_put, m_count, m_listed, m_rareRow, m_putRare,
        m_dropRare, m_covers;
    RareRows m_rows;
    std::int64_t m_rowLast = 0;
    bool m_rowIsLast = false; // rowFor() found the list's last row, no later one
    std::vector<std::int64_t> m_ids;
    // Of each common list changed since flush(), whether each id it changed ends in it.
    std::map<std::string, std::map<std::int64_t, bool>> m_pending;
    // Tracks to add to counts at flush() (a 2-gram kept as its residual: at each add/remove).
    std::unordered_map<std::string, std::int64_t> m_counted;
    // Lists are fixed once common, and covers rows once written: asked once a run.
    std::unordered_set<std::string> m_listedKeys;
    std::unordered_map<std::string, std::vector<std::string>> m_coversOf;
};

} // namespace yuesheng::service
