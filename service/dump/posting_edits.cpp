/*
 * Applies the tokens that tracks gain and lose to the stored posting lists. A token without a row
 * in counts has its short list edited at once inside a shared row of rare; the others wait in
 * m_pending, by key and id, until flush merges them into their postings rows. A two-character gram
 * with covering trigrams keeps only a residual list, of the tracks that hold none of those
 * trigrams, so add merely counts it and cover decides whether the track is listed. The last edit
 * of a key and id wins, so a changed track's removes must come before its adds and cover. m_ids is
 * scratch that rowFor and findRare overwrite.
 */
#include "dump/posting_edits.h"

#include "dump/dump_postings.h"
#include "dump/gram_covers.h"
#include "dump/rare_lists.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace yuesheng::service {

PostingEdits::PostingEdits(sqlite::Database& db)
    : m_at(db.prepare("SELECT last, ids FROM postings WHERE token = ?1 AND last >= ?2 "
                      "ORDER BY last LIMIT 1")),
      m_lastRow(
          db.prepare("SELECT last, ids FROM postings WHERE token = ?1 ORDER BY last DESC LIMIT 1")),
      m_drop(db.prepare("DELETE FROM postings WHERE token = ?1 AND last = ?2")),
      m_put(db.prepare("INSERT INTO postings VALUES (?1, ?2, ?3)")),
      m_count(db.prepare("INSERT INTO counts VALUES (?1, max(?2, 0)) ON CONFLICT (token) "
                         "DO UPDATE SET tracks = max(tracks + ?2, 0)")),
      m_listed(db.prepare("SELECT 1 FROM counts WHERE token = ?1")),
      m_rareRow(db.prepare("SELECT lists FROM rare WHERE bucket = ?1")),
      m_putRare(db.prepare("INSERT OR REPLACE INTO rare VALUES (?1, ?2)")),
      m_dropRare(db.prepare("DELETE FROM rare WHERE bucket = ?1")),
      m_covers(db.prepare("SELECT grams FROM covers WHERE token = ?1")),
      m_rows(rareRowsIn(db, "main")) {
    if (m_rows.bits <= 0 || m_rows.bits > 30)
        throw std::runtime_error("the index has no rows of rare lists");
}

// Tells a common token, with rows in postings, from a rare one. A yes can be cached because
// nothing here deletes from counts, even when a count falls to 0.
bool PostingEdits::listed(const std::string& key) {
    if (m_listedKeys.contains(key))
        return true;
    const sqlite::Done done(m_listed);
    if (!m_listed.bindBlob(1, key).step())
        return false; // not kept: a rare list may turn common
    m_listedKeys.insert(key);
    return true;
}

const std::vector<std::string>& PostingEdits::covers(const std::string& key) {
    static const std::vector<std::string> none;
    if (gramCharacters(key) != 2)
        return none;
    // A gram without a row in covers is cached as an empty list, so the table is asked once for
    // each key.
    const auto [at, fresh] = m_coversOf.try_emplace(key);
    if (fresh) {
        const sqlite::Done done(m_covers);
        if (m_covers.bindBlob(1, key).step())
            at->second = coveringTrigrams(key, m_covers.columnView(0));
    }
    return at->second;
}

// Loads into m_ids the row where id belongs: the first whose last id is not below it, else the
// token's final row, to be extended. With rows ending at 100 and 200, id 150 gets the second, and
// so does 250, but only 250 sets m_rowIsLast: it marks the fallback, not the row's position.
bool PostingEdits::rowFor(const std::string& key, std::int64_t id) {
    for (sqlite::Statement* st : {&m_at, &m_lastRow}) {
        const sqlite::Done done(*st);
        st->bindBlob(1, key);
        if (st == &m_at)
            st->bind(2, id);
        if (st->step()) {
            m_rowLast = st->columnInt(0);
            m_rowIsLast = st == &m_lastRow;
            decodeInto(st->columnView(1), m_ids);
            return true;
        }
    }
    m_ids.clear();
    return false;
}

// Each half is stored under its own last id. An empty list writes nothing, so a row that lost all
// its ids simply goes away once its old version is dropped. A single id is written whatever its
// size.
void PostingEdits::write(const std::string& key, const std::vector<std::int64_t>& ids) {
    // Halves until each fits: the rows a search steps over stay the size the build made.
    if (ids.empty())
        return;
    const std::string bytes = encodeIds(ids);
    if (bytes.size() + 16 > postingBytes && ids.size() > 1) {
        const auto half = ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2);
        write(key, std::vector(ids.begin(), half));
        write(key, std::vector(half, ids.end()));
        return;
    }
    m_put.bindBlob(1, key).bind(2, ids.back()).bindBlob(3, bytes).run();
    m_put.reset();
}

// Adds change to the token's track count, held at 0 or above. A first count also makes the token
// listed from then on.
void PostingEdits::count(const std::string& key, std::int64_t change) {
    m_count.bindBlob(1, key).bind(2, change).run();
    m_count.reset();
}

void PostingEdits::editRare(const std::string& key, std::int64_t id, bool add) {
    // The entry changed in place: the row's other lists are copied, not decoded.
    const std::int64_t bucket = rareBucket(key, m_rows.bits);
    std::string row;
    {
        const sqlite::Done done(m_rareRow);
        if (m_rareRow.bind(1, bucket).step())
            row = m_rareRow.columnView(0);
    }
    std::size_t from = 0, to = 0;
    // For a key not found, the steps below need m_ids empty and from equal to to, at the place
    // where the new entry goes.
    const bool found = findRare(row, key, m_rows, m_ids, from, to);
    if (!found && !add)
        return;
    const auto at = std::lower_bound(m_ids.begin(), m_ids.end(), id);
    const bool there = at != m_ids.end() && *at == id;
    // Adding an id already there or removing an absent one leaves the row unwritten.
    if (add == there)
        return;
    if (add)
        m_ids.insert(at, id);
    else
        m_ids.erase(at);
    std::string entry;
    // A list that outgrows rareTracks moves to postings and gets its count, which makes listed
    // true for later edits. Its entry stays empty, so the replace below cuts it out of the rare
    // row; a list left without ids goes the same way.
    if (m_ids.size() > rareTracks) {
        write(key, m_ids);
        count(key, static_cast<std::int64_t>(m_ids.size()));
    } else if (!m_ids.empty()) {
        appendRare(entry, key, m_ids, m_rows);
    }
    row.replace(from, to - from, entry);
    if (row.empty()) {
        m_dropRare.bind(1, bucket).run();
        m_dropRare.reset();
        return;
    }
    m_putRare.bind(1, bucket).bindBlob(2, row).run();
    m_putRare.reset();
}

// A covered gram is counted on each call, so a token must be passed once for a track; for other
// listed tokens a repeat is harmless.
void PostingEdits::add(const std::string& token, std::int64_t id) {
    const std::string key = tokenKey(token);
    if (!listed(key)) {
        editRare(key, id, true);
        return;
    }
    if (!covers(key).empty()) {
        ++m_counted[key]; // its residual: at cover()
        return;
    }
    m_pending[key][id] = true;
}

void PostingEdits::remove(const std::string& token, std::int64_t id) {
    const std::string key = tokenKey(token);
    if (!listed(key)) {
        editRare(key, id, false);
        return;
    }
    if (!covers(key).empty())
        --m_counted[key]; // the track held it, in its residual or its covers
    // Set for covered grams too, as the residual may hold the track; if it does not, flushList
    // finds nothing to change.
    m_pending[key][id] = false;
}

// Takes all grams of the track, since a trigram left out would make its bigram look uncovered. If
// "ab" is covered by "abc", a track with both stays out of the residual of "ab", while one with
// "ab" and "abd" goes in.
void PostingEdits::cover(const std::vector<std::string>& grams, std::int64_t id) {
    std::vector<std::string> keys;
    for (const std::string& g : grams)
        keys.push_back(tokenKey(g));
    // Sorted for the binary search below.
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        const std::vector<std::string>& trigrams = covers(key);
        if (trigrams.empty())
            continue;
        const bool covered = std::any_of(trigrams.begin(), trigrams.end(), [&](const auto& t) {
            return std::binary_search(keys.begin(), keys.end(), t);
        });
        if (!covered)
            m_pending[key][id] = true;
    }
}

// Lists go before counts, because flushList adds to m_counted the changes it really made.
void PostingEdits::flush() {
    for (const auto& [key, edits] : m_pending)
        flushList(key, edits);
    m_pending.clear();
    for (const auto& [key, change] : m_counted)
        if (change != 0)
            count(key, change);
    m_counted.clear();
}

// Merges the edits, ascending by id, into one row after another. With rows ending at 100 and 200,
// edits of 50, 150 and 250 take three rounds, the third loading the final row again with no upper
// limit. Each round uses at least one edit, as the row found ends at or after the first of them,
// or has no limit.
void PostingEdits::flushList(const std::string& key, const std::map<std::int64_t, bool>& edits) {
    std::int64_t counted = 0;
    std::vector<std::int64_t> ids;
    for (auto e = edits.begin(); e != edits.end();) {
        const bool found = rowFor(key, e->first);
        // The edits in this row's ids: up to its last, or all that are left past the last row.
        const std::int64_t last =
            found && !m_rowIsLast ? m_rowLast : std::numeric_limits<std::int64_t>::max();
        ids.clear();
        auto in = m_ids.begin();
        bool changed = false;
        for (; e != edits.end() && e->first <= last; ++e) {
            const auto [id, present] = *e;
            for (; in != m_ids.end() && *in < id; ++in)
                ids.push_back(*in);
            const bool there = in != m_ids.end() && *in == id;
            if (there)
                ++in;
            if (present)
                ids.push_back(id);
            // Kept apart from counted: row 3, 7, 9 with 7 removed and 8 added becomes 3, 8, 9,
            // where counted stays 0 but the row must be rewritten.
            if (there != present) {
                changed = true;
                counted += present ? 1 : -1;
            }
        }
        if (!changed)
            continue;
        ids.insert(ids.end(), in, m_ids.end());
        if (found) {
            // Dropped by its old last id and before the write, since the new row may end at the
            // same id or at another.
            m_drop.bindBlob(1, key).bind(2, m_rowLast).run();
            m_drop.reset();
        }
        write(key, ids);
    }
    // A residual's count changed at each add and remove.
    if (counted != 0 && covers(key).empty())
        m_counted[key] += counted;
}

} // namespace yuesheng::service
