#include "dump/dump_postings.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace yuesheng::service {

namespace {

void appendVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>(0x80 | (v & 0x7f));
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// One token's list as rows of at most postingBytes.
class RowWriter {
  public:
    RowWriter(sqlite::Statement& put, const std::string& token) : m_put(put), m_token(token) {}
    void add(std::int64_t id) {
        appendVarint(m_bytes, static_cast<std::uint64_t>(id - m_previous));
        m_previous = id;
        if (m_bytes.size() + 10 > postingBytes) // room for one more varint, else a new row
            flush();
    }
    void flush() {
        if (m_bytes.empty())
            return;
        m_put.bind(1, m_token).bind(2, m_previous).bindBlob(3, m_bytes).run();
        m_put.reset();
        m_bytes.clear();
        m_previous = 0;
    }

  private:
    sqlite::Statement& m_put;
    const std::string& m_token;
    std::string m_bytes;
    std::int64_t m_previous = 0;
};

} // namespace

std::string encodeIds(const std::vector<std::int64_t>& ascending) {
    std::string out;
    std::int64_t previous = 0;
    for (const std::int64_t id : ascending) {
        appendVarint(out, static_cast<std::uint64_t>(id - previous));
        previous = id;
    }
    return out;
}

void decodeInto(std::string_view bytes, std::vector<std::int64_t>& ids) {
    ids.resize(bytes.size()); // no more ids than bytes
    std::int64_t* out = ids.data();
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const stop = at + bytes.size();
    std::uint64_t previous = 0;
    while (at < stop) {
        std::uint64_t value = *at++;
        if (value >= 0x80) { // the rare delta of more than one byte
            value &= 0x7f;
            int shift = 7;
            unsigned char b = 0x80;
            while (at < stop && (b & 0x80)) {
                b = *at++;
                if (shift < 64)
                    value |= std::uint64_t(b & 0x7f) << shift;
                shift += 7;
            }
            if (b & 0x80)
                break; // a varint cut off at the end is no id
        }
        previous += value;
        *out++ = static_cast<std::int64_t>(previous);
    }
    ids.resize(static_cast<std::size_t>(out - ids.data()));
}

std::vector<std::int64_t> decodeIds(std::string_view bytes) {
    std::vector<std::int64_t> ids;
    decodeInto(bytes, ids);
    return ids;
}

bool writePostings(sqlite::Database& index, std::string after, std::size_t tokensPerStep,
                   const std::function<void(const std::string&)>& done,
                   const std::function<bool()>& keepGoing) {
    sqlite::Statement tokens =
        index.prepare("SELECT token FROM gram_counts WHERE token > ?1 ORDER BY token LIMIT ?2");
    sqlite::Statement list = index.prepare("SELECT rowid FROM grams WHERE grams MATCH ?1");
    sqlite::Statement put = index.prepare("INSERT INTO postings VALUES (?1, ?2, ?3)");
    for (;;) {
        if (!keepGoing())
            return false;
        std::vector<std::string> step;
        {
            const sqlite::Done d(tokens);
            tokens.bind(1, after).bind(2, static_cast<std::int64_t>(tokensPerStep));
            while (tokens.step())
                step.push_back(tokens.columnText(0));
        }
        if (step.empty())
            return true;
        sqlite::Transaction t(index);
        for (const std::string& token : step) {
            RowWriter rows(put, token);
            const sqlite::Done d(list);
            list.bind(1, "\"" + token + "\"");
            while (list.step())
                rows.add(list.columnInt(0));
            rows.flush();
        }
        after = step.back();
        done(after);
        t.commit();
    }
}

PostingCursor::PostingCursor(sqlite::Statement& rows, std::string token,
                             std::vector<std::int64_t>& buffer)
    : m_rows(&rows), m_token(std::move(token)), m_ids(&buffer) {
    m_ids->clear();
}

PostingCursor::~PostingCursor() {
    if (m_rows && m_started)
        m_rows->reset();
}

PostingCursor::PostingCursor(PostingCursor&& o) noexcept
    : m_rows(std::exchange(o.m_rows, nullptr)), m_token(std::move(o.m_token)),
      m_started(o.m_started), m_ids(o.m_ids), m_at(o.m_at), m_last(o.m_last) {}

std::int64_t PostingCursor::nextRows(std::int64_t id) {
    if (!m_started) {
        m_started = true;
        m_rows->bind(1, m_token).bind(2, id);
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
