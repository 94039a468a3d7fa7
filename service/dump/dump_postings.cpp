#include "dump/dump_postings.h"

#include "dump/posting_rows.h"

#include "dump/rare_lists.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace yuesheng::service {

namespace {

// One token's list as rows of at most postingBytes, Rice-coded with k.
class RowWriter {
  public:
    RowWriter(sqlite::Statement& put, const std::string& key, int k)
        : m_put(put), m_key(key), m_k(k) {}
    void add(std::int64_t id) {
        if (!m_ids.empty())
            m_bits += gapBits(static_cast<std::uint64_t>(id - m_ids.back()), m_k);
        m_ids.push_back(id);
        ++m_written;
        // Room for one more gap (an escaped one), else a new row.
        if (rowBytes(m_ids.size(), m_ids.front(), m_bits) + 16 > postingBytes)
            flush();
    }
    void flush() {
        if (m_ids.empty())
            return;
        m_put.bindBlob(1, m_key).bind(2, m_ids.back()).bindBlob(3, encodeIds(m_ids, m_k)).run();
        m_put.reset();
        m_ids.clear();
        m_bits = 0;
    }
    std::int64_t written() const { return m_written; }

  private:
    sqlite::Statement& m_put;
    const std::string& m_key;
    const int m_k;
    std::vector<std::int64_t> m_ids;
    std::uint64_t m_bits = 0;
    std::int64_t m_written = 0;
};

// The rare rows' bits of meta, set at the first step.
int rareRowBits(sqlite::Database& index) {
    if (const auto bits = index.queryInt("SELECT value FROM meta WHERE key = 'rare_bits'"))
        return static_cast<int>(*bits);
    const int bits =
        packedRowBits(index
                          .queryInt("SELECT count(*) FROM gram_counts WHERE tracks <= " +
                                    std::to_string(rareTracks))
                          .value_or(0));
    index.exec("INSERT OR REPLACE INTO meta VALUES ('rare_bits', '" + std::to_string(bits) + "')");
    return bits;
}

// The rows of rare out of rare_build, in the caller's transaction.
void writeRareRows(sqlite::Database& index) {
    index.exec("DELETE FROM rare");
    sqlite::Statement read = index.prepare("SELECT bucket, list FROM rare_build ORDER BY 1, token");
    sqlite::Statement put = index.prepare("INSERT INTO rare VALUES (?1, ?2)");
    std::string row;
    std::int64_t bucket = -1;
    const auto flush = [&] {
        if (!row.empty())
            put.bind(1, bucket).bindBlob(2, row).run();
        put.reset();
        row.clear();
    };
    while (read.step()) {
        if (read.columnInt(0) != bucket) {
            flush();
            bucket = read.columnInt(0);
        }
        row += read.columnView(1);
    }
    flush();
    index.exec("DELETE FROM rare_build");
}

} // namespace

void writeList(sqlite::Statement& put, sqlite::Statement& count, const std::string& key,
               const std::vector<std::int64_t>& ids, std::int64_t lastId) {
    const auto tracks = static_cast<std::int64_t>(ids.size());
    RowWriter rows(put, key,
                   riceParameter(static_cast<double>(std::max<std::int64_t>(lastId, 1)) /
                                 static_cast<double>(std::max<std::int64_t>(tracks, 1))));
    for (const std::int64_t id : ids)
        rows.add(id);
    rows.flush();
    count.bindBlob(1, key).bind(2, rows.written()).run();
    count.reset();
}

bool writePostings(sqlite::Database& index, std::string after, std::size_t tokensPerStep,
                   const std::function<void(const std::string&)>& done,
                   const std::function<bool()>& keepGoing, std::int64_t lastId) {
    sqlite::Statement tokens = index.prepare(
        "SELECT token, tracks FROM gram_counts WHERE token > ?1 ORDER BY token LIMIT ?2");
    sqlite::Statement list = index.prepare("SELECT rowid FROM grams WHERE grams MATCH ?1");
    sqlite::Statement put = index.prepare("INSERT INTO postings VALUES (?1, ?2, ?3)");
    sqlite::Statement count = index.prepare("INSERT OR REPLACE INTO counts VALUES (?1, ?2)");
    sqlite::Statement putRare = index.prepare("INSERT INTO rare_build VALUES (?1, ?2, ?3)");
    const int bits = rareRowBits(index);
    std::vector<std::int64_t> ids;
    for (;;) {
        if (!keepGoing())
            return false;
        std::vector<std::pair<std::string, std::int64_t>> step;
        {
            const sqlite::Done d(tokens);
            tokens.bind(1, after).bind(2, static_cast<std::int64_t>(tokensPerStep));
            while (tokens.step())
                step.emplace_back(tokens.columnText(0), tokens.columnInt(1));
        }
        if (step.empty()) {
            sqlite::Transaction t(index);
            writeRareRows(index);
            t.commit();
            return true;
        }
        sqlite::Transaction t(index);
        std::string entry;
        for (const auto& [token, tracks] : step) {
            const std::string key = tokenKey(token);
            const sqlite::Done d(list);
            list.bind(1, "\"" + token + "\"");
            ids.clear();
            while (ids.size() <= rareTracks && list.step())
                ids.push_back(list.columnInt(0));
            if (ids.size() <= rareTracks) {
                if (!ids.empty()) {
                    entry.clear();
                    appendRare(entry, key, ids, bits);
                    putRare.bind(1, rareBucket(key, bits))
                        .bindBlob(2, key)
                        .bindBlob(3, entry)
                        .run();
                    putRare.reset();
                }
                continue;
            }
            RowWriter rows(put, key,
                           riceParameter(static_cast<double>(std::max<std::int64_t>(lastId, 1)) /
                                         static_cast<double>(std::max<std::int64_t>(tracks, 1))));
            for (const std::int64_t id : ids)
                rows.add(id);
            while (list.step())
                rows.add(list.columnInt(0));
            rows.flush();
            count.bindBlob(1, key).bind(2, rows.written()).run();
            count.reset();
        }
        after = step.back().first;
        done(after);
        t.commit();
    }
}

PostingCursor::PostingCursor(sqlite::Statement& rows, std::string token,
                             std::vector<std::int64_t>& buffer, PostingRows* decoded)
    : m_rows(&rows), m_token(std::move(token)), m_ids(&buffer), m_decoded(decoded) {
    m_ids->clear();
}

PostingCursor::PostingCursor(std::vector<std::int64_t>& buffer)
    : m_rows(nullptr), m_started(true), m_ids(&buffer) {
    if (buffer.empty()) {
        buffer.assign(1, end);
        m_last = end;
    } else {
        m_last = buffer.back();
    }
}

PostingCursor::~PostingCursor() {
    if (m_rows && m_started)
        m_rows->reset();
}

PostingCursor::PostingCursor(PostingCursor&& o) noexcept
    : m_rows(std::exchange(o.m_rows, nullptr)), m_token(std::move(o.m_token)),
      m_started(o.m_started), m_ids(o.m_ids), m_decoded(o.m_decoded), m_at(o.m_at),
      m_last(o.m_last) {}

std::int64_t PostingCursor::nextRows(std::int64_t id) {
    if (!m_rows) { // a whole list, gone through
        m_ids->assign(1, end);
        m_at = 0;
        m_last = end;
        return end;
    }
    if (!m_started) {
        m_started = true;
        m_rows->bindBlob(1, m_token).bind(2, id);
    }
    for (;;) {
        // A row whose greatest id is below the one sought is stepped over unread.
        bool more;
        while ((more = m_rows->step()) && m_rows->columnInt(0) < id) {
        }
        std::vector<std::int64_t>& ids = *m_ids;
        if (!more) {
            ids.assign(1, end);
            m_at = 0;
            m_last = end;
            return end;
        }
        if (m_decoded)
            m_decoded->decode(m_rows->columnView(1), ids);
        else
            decodeInto(m_rows->columnView(1), ids);
        // The row's ids themselves bound it, whatever its key says (a damaged row's may
        // say more).
        if (!ids.empty() && ids.back() >= id) {
            m_last = ids.back();
            m_at = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), id) -
                                            ids.begin());
            return ids[m_at];
        }
    }
}

std::vector<std::int64_t> intersect(std::vector<PostingCursor>& lists, std::size_t limit,
                                    std::int64_t from) {
    std::vector<std::int64_t> out;
    if (lists.empty())
        return out;
    // The first (rarest) list leads; the next is asked only about an id all before it hold,
    // so that a list many tracks hold is read only where the rarer ones meet.
    std::int64_t target = std::max(from, PostingCursor::least);
    while (out.size() < limit) {
        const std::int64_t lead = lists[0].seek(target);
        if (lead == PostingCursor::end)
            break;
        target = lead;
        std::size_t i = 1;
        for (; i < lists.size(); ++i) {
            const std::int64_t at = lists[i].seek(lead);
            if (at != lead) {
                target = at;
                break;
            }
        }
        if (target == PostingCursor::end)
            break;
        if (i == lists.size()) {
            out.push_back(lead);
            target = lead + 1;
        }
    }
    return out;
}

} // namespace yuesheng::service
