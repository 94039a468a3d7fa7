#pragma once
// The finished dump index's posting lists: per gram token, the ids of the tracks that hold
// it, ascending. The lists of more than rareTracks ids are rows of the tables
//   postings (token, last, ids)   key (token, last)
//   counts (token, tracks)        a list's length, which picks the rarest tokens
// where token is the gram's key (posting_codec.h), ids holds some of the list as a row of
// posting_codec.h and last is the greatest of them. A row stays under postingBytes (under
// the 1002 bytes SQLite keeps in the page of such a table, its key's bytes with it), and a
// search that skips ahead steps over whole rows without decoding them. Once all are written
// the rows are cut again to fill their pages (posting_pages.h): a row may be of any length up
// to postingBytes. The shorter lists are packed in the rows of rare (rare_lists.h).
//
// A served dump's build fills an FTS5 table first (it merges the lists of its batches in
// bounded memory); writePostings then copies each token's list out of it in token order,
// which appends to the table. The import's build (import_index.h) writes each list with
// writeList as it merges its runs, in the same order. An intersection here costs a few nanoseconds
// an id, where FTS5's own costs tens.

#include "dump/posting_codec.h"
#include "store/sqlite_db.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

class PostingRows;

inline constexpr std::size_t postingBytes = 970;

/// The tables' definitions (with rare's), for a new index.
inline constexpr std::string_view postingsTable =
    "CREATE TABLE postings (token BLOB, last INTEGER, ids BLOB, PRIMARY KEY (token, last)) "
    "WITHOUT ROWID;"
    "CREATE TABLE counts (token BLOB PRIMARY KEY, tracks INTEGER) WITHOUT ROWID;"
    "CREATE TABLE rare (bucket INTEGER PRIMARY KEY, lists BLOB);"
    // The 2-grams whose rows hold only their residual (gram_covers.h).
    "CREATE TABLE covers (token BLOB PRIMARY KEY, grams BLOB) WITHOUT ROWID;"
    // The build's rare lists, gathered so that the rows of rare are written in order (and
    // their pages full).
    "CREATE TABLE rare_build (bucket INTEGER, token BLOB, list BLOB, PRIMARY KEY (bucket, "
    "token)) WITHOUT ROWID;";

/// Copies the lists of the tokens after `after` in gram_counts (the build's counts, by hex
/// text) out of the FTS5 table grams of the index, `tokensPerStep` tokens a transaction;
/// each commit records the last token done with done(token) in the same transaction. The
/// rows of rare are of rare_bits and rare_span of meta (set at the first step, the span to
/// lastId), written at the end. lastId: about the greatest id, for the lists' density.
/// Returns false when keepGoing() said stop.
bool writePostings(sqlite::Database& index, std::string after, std::size_t tokensPerStep,
                   const std::function<void(const std::string&)>& done,
                   const std::function<bool()>& keepGoing, std::int64_t lastId);

/// One token's list of more than rareTracks ids (ascending) as its rows of postings and its
/// row of counts. put: INSERT INTO postings VALUES (?1, ?2, ?3); count: INSERT OR REPLACE
/// INTO counts VALUES (?1, ?2). lastId: about the greatest id, for the list's density.
void writeList(sqlite::Statement& put, sqlite::Statement& count, const std::string& key,
               const std::vector<std::int64_t>& ids, std::int64_t lastId);

/// A list's rows as writeList makes them: (last id, bytes) each.
std::vector<std::pair<std::int64_t, std::string>> listRows(const std::vector<std::int64_t>& ids,
                                                           std::int64_t lastId);

/// One token's list, read forward. The statement must be
///   SELECT last, ids FROM [schema.]postings WHERE token = ?1 AND last >= ?2 ORDER BY last
/// and is used by this cursor alone until it is destroyed (which resets it).
class PostingCursor {
  public:
    /// What seek answers past the end of the list (no track has this id).
    static constexpr std::int64_t end = std::numeric_limits<std::int64_t>::max();
    /// The least id a seek may ask for.
    static constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min() + 1;

    /// buffer: where the cursor decodes a row, the caller's so that it can serve again.
    /// token: the key (posting_codec.h). decoded: rows kept decoded for all readers, or null.
    PostingCursor(sqlite::Statement& rows, std::string token, std::vector<std::int64_t>& buffer,
                  PostingRows* decoded = nullptr);
    /// Over a whole list the caller has read into buffer (a rare one).
    explicit PostingCursor(std::vector<std::int64_t>& buffer);
    /// The union of lists, each id once (a 2-gram's residual and its covers).
    explicit PostingCursor(std::vector<PostingCursor> parts);
    ~PostingCursor();
    PostingCursor(PostingCursor&&) noexcept;
    PostingCursor(const PostingCursor&) = delete;
    PostingCursor& operator=(const PostingCursor&) = delete;
    PostingCursor& operator=(PostingCursor&&) = delete;

    /// The least id of the list not below id, or end. Ids asked for never decrease.
    std::int64_t seek(std::int64_t id) {
        if (id > m_last)
            return nextRows(id);
        const std::vector<std::int64_t>& ids = *m_ids;
        // A few steps, then a binary search of the rest: a common word's row is long, and
        // a rarer list's next id may lie far in it. Ends at the row's last id at the latest.
        for (int steps = 0; ids[m_at] < id; ++m_at)
            if (++steps == 8) {
                m_at = static_cast<std::size_t>(
                    std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(m_at), ids.end(),
                                     id) -
                    ids.begin());
                break;
            }
        return ids[m_at];
    }

  private:
    friend std::vector<std::int64_t> intersect(std::vector<PostingCursor>&, std::size_t,
                                               std::int64_t);
    /// On to the first row whose last id is not below id, decoded.
    std::int64_t nextRows(std::int64_t id);
    /// A union's least id not below id: its one "row" is that id alone, so that seek's
    /// steps above serve it unchanged.
    std::int64_t nextOfUnion(std::int64_t id);

    struct Union {
        std::vector<PostingCursor> parts;
        std::vector<std::int64_t> heads; // of each part: where it is, least first unread
        std::vector<std::int64_t> at;    // the union's id, as m_ids
    };

    sqlite::Statement* m_rows;
    std::string m_token;
    bool m_started = false;
    std::vector<std::int64_t>* m_ids; // of the row; {end} past the list's end
    PostingRows* m_decoded = nullptr;
    std::size_t m_at = 0;
    std::int64_t m_last = std::numeric_limits<std::int64_t>::min(); // m_ids.back()
    std::unique_ptr<Union> m_union;
};

/// The first `limit` ids not below from, ascending, that every list holds. Called again
/// with a greater from, it goes on where the cursors are.
std::vector<std::int64_t> intersect(std::vector<PostingCursor>& lists, std::size_t limit,
                                    std::int64_t from = PostingCursor::least);

} // namespace yuesheng::service
