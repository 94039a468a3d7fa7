/*
 * Finds the list of a gram or of an exact key in a finished index, over statements prepared in the
 * constructor and used again by each call. A token is turned into its key, which is then tried
 * against the places its list may be: its own rows, a bucket of rare lists, or, for some 2-grams,
 * a residual joined with trigrams. The buffers belong to the object, so an exactIds result lasts
 * until the next exactIds call, and a slot's cursor until the next one for that slot.
 */
#include "dump/index_lists.h"

#include "dump/exact_buckets.h"
#include "dump/gram_covers.h"
#include "dump/rare_lists.h"

namespace yuesheng::service {

namespace {

std::string listQuery(const std::string& schema) {
    return "SELECT last, ids FROM " + schema +
           ".postings WHERE token = ?1 AND last >= ?2 ORDER BY last";
}

} // namespace

IndexLists::IndexLists(sqlite::Database& db, const std::string& schema, PostingRows* decoded)
    : m_db(db), m_schema(schema),
      m_counts(db.prepare("SELECT tracks FROM " + schema + ".counts WHERE token = ?1")),
      m_rareRow(db.prepare("SELECT lists FROM " + schema + ".rare WHERE bucket = ?1")),
      m_exactRow(db.prepare(exactRowQuery(schema))),
      m_covers(db.prepare("SELECT grams FROM " + schema + ".covers WHERE token = ?1")),
      m_decoded(decoded), m_rareRows(rareRowsIn(db, schema)) {
    if (m_rareRows.bits <= 0 || m_rareRows.bits > 30)
        throw sqlite::SqliteError(11, "the index's lists have no rows"); // SQLITE_CORRUPT
    for (std::size_t i = 0; i < matchTokens; ++i)
        m_lists.push_back(db.prepare(listQuery(schema)));
}

// A bucket is shared by the keys that hash to it, so once its row is found it still has to be
// searched for this one.
bool IndexLists::rare(const std::string& key) {
    const sqlite::Done done(m_rareRow);
    m_rare.clear();
    return m_rareRow.bind(1, rareBucket(key, m_rareRows.bits)).step() &&
           findRare(m_rareRow.columnView(0), key, m_rareRows, m_rare);
}

std::int64_t IndexLists::count(const std::string& token) {
    const std::string key = tokenKey(token);
    {
        const sqlite::Done done(m_counts);
        if (m_counts.bindBlob(1, key).step())
            return m_counts.columnInt(0);
    }
    // Without a row in counts the token is either rare, when its decoded list's length is the
    // count, or held by no track.
    return rare(key) ? static_cast<std::int64_t>(m_rare.size()) : 0;
}

PostingCursor IndexLists::cursor(const std::string& token, std::size_t slot) {
    std::string key = tokenKey(token);
    if (gramCharacters(key) == 2) {
        std::vector<std::string> trigrams;
        {
            const sqlite::Done done(m_covers);
            if (m_covers.bindBlob(1, key).step())
                trigrams = coveringTrigrams(key, m_covers.columnView(0));
        }
        if (!trigrams.empty()) {
            CoverSlot& s = m_coverSlots[slot];
            std::vector<PostingCursor> parts;
            parts.emplace_back(m_lists[slot], std::move(key), m_rows[slot], m_decoded);
            for (std::size_t i = 0; i < trigrams.size(); ++i) {
                // Statements and rows grow in step and stay for later cursors. Growing a deque
                // leaves its elements where they are, for the parts already made.
                if (i == s.lists.size()) {
                    s.lists.push_back(m_db.prepare(listQuery(m_schema)));
                    s.rows.emplace_back();
                }
                parts.emplace_back(s.lists[i], std::move(trigrams[i]), s.rows[i], m_decoded);
            }
            return PostingCursor(std::move(parts));
        }
    }
    if (rare(key)) {
        // Copied out of m_rare, which the next rare() overwrites, be it for another slot or from
        // count().
        m_rows[slot] = m_rare;
        return PostingCursor(m_rows[slot]);
    }
    return PostingCursor(m_lists[slot], std::move(key), m_rows[slot], m_decoded);
}

const std::vector<std::int64_t>& IndexLists::exactIds(std::int64_t key, std::size_t limit) {
    const sqlite::Done done(m_exactRow);
    m_exact.clear();
    if (m_exactRow.bind(1, key).step())
        exactIdsIn(m_exactRow.columnView(1), m_exactRow.columnInt(0), key, limit, m_exact);
    return m_exact;
}

} // namespace yuesheng::service
