#include "dump/posting_edits.h"

#include "dump/dump_postings.h"

#include <algorithm>

namespace yuesheng::service {

PostingEdits::PostingEdits(sqlite::Database& db)
    : m_at(db.prepare("SELECT last, ids FROM postings WHERE token = ?1 AND last >= ?2 "
                      "ORDER BY last LIMIT 1")),
      m_lastRow(
          db.prepare("SELECT last, ids FROM postings WHERE token = ?1 ORDER BY last DESC LIMIT 1")),
      m_drop(db.prepare("DELETE FROM postings WHERE token = ?1 AND last = ?2")),
      m_put(db.prepare("INSERT INTO postings VALUES (?1, ?2, ?3)")),
      m_count(db.prepare("INSERT INTO gram_counts VALUES (?1, max(?2, 0)) ON CONFLICT (token) "
                         "DO UPDATE SET tracks = max(tracks + ?2, 0)")) {}

bool PostingEdits::rowFor(const std::string& token, std::int64_t id) {
    for (sqlite::Statement* st : {&m_at, &m_lastRow}) {
        const sqlite::Done done(*st);
        st->bind(1, token);
        if (st == &m_at)
            st->bind(2, id);
        if (st->step()) {
            m_rowLast = st->columnInt(0);
            decodeInto(st->columnView(1), m_ids);
            return true;
        }
    }
    m_ids.clear();
    return false;
}

void PostingEdits::write(const std::string& token, const std::vector<std::int64_t>& ids) {
    // Halves until each fits: the rows a search steps over stay the size the build made.
    if (ids.empty())
        return;
    const std::string bytes = encodeIds(ids);
    if (bytes.size() + 10 > postingBytes && ids.size() > 1) {
        const auto half = ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2);
        write(token, std::vector(ids.begin(), half));
        write(token, std::vector(half, ids.end()));
        return;
    }
    m_put.bind(1, token).bind(2, ids.back()).bindBlob(3, bytes).run();
    m_put.reset();
}

void PostingEdits::count(const std::string& token, int change) {
    m_count.bind(1, token).bind(2, change).run();
    m_count.reset();
}

void PostingEdits::add(const std::string& token, std::int64_t id) {
    const bool found = rowFor(token, id);
    const auto at = std::lower_bound(m_ids.begin(), m_ids.end(), id);
    if (at != m_ids.end() && *at == id)
        return;
    m_ids.insert(at, id);
    if (found) {
        m_drop.bind(1, token).bind(2, m_rowLast).run();
        m_drop.reset();
    }
    write(token, std::vector(m_ids));
    count(token, 1);
}

void PostingEdits::remove(const std::string& token, std::int64_t id) {
    if (!rowFor(token, id))
        return;
    const auto at = std::lower_bound(m_ids.begin(), m_ids.end(), id);
    if (at == m_ids.end() || *at != id)
        return;
    m_ids.erase(at);
    m_drop.bind(1, token).bind(2, m_rowLast).run();
    m_drop.reset();
    write(token, std::vector(m_ids));
    count(token, -1);
}

} // namespace yuesheng::service
