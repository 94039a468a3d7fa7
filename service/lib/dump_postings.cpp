/*
 * Keeps, for each token, the ascending ids of the entries that hold it, as varints of the gaps
 * between ids, split into rows keyed by their greatest id. writePostings builds the rows from the
 * full-text index; PostingCursor walks them forward and decodes a row only when the id sought may
 * be in it; intersect plays several cursors against each other. Every row counts its gaps from 0,
 * so it can be decoded without the rows before it.
 */
#include "lib/dump_postings.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace yuesheng::service {

namespace {

// Seven bits a byte, lowest first, the high bit set on all but the last: 300 becomes 0xAC 0x02.
// Zero still takes one byte, and 64 bits take at most ten, the room RowWriter keeps free.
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
    // Holds references to the statement and the token, so both must outlive the writer.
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
        // m_previous is the last id added and so the row's greatest, the key that lets a reader
        // skip the row. It goes back to 0 afterwards, as decodeIds starts each row from 0.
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

// The ids must ascend. For 5, 9 and 300 the gaps are 5, 4 and 291, stored as 05 04 A3 02.
std::string encodeIds(const std::vector<std::int64_t>& ascending) {
    std::string out;
    std::int64_t previous = 0;
    for (const std::int64_t id : ascending) {
        appendVarint(out, static_cast<std::uint64_t>(id - previous));
        previous = id;
    }
    return out;
}

std::vector<std::int64_t> decodeIds(std::string_view bytes) {
    std::vector<std::int64_t> ids;
    // Each id takes at least one byte, so this is room enough for all of them.
    ids.reserve(bytes.size());
    std::uint64_t value = 0, previous = 0;
    int shift = 0;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Shifting by 64 or more is undefined, so the excess bits of an overlong varint are
        // dropped while its bytes are still consumed.
        if (shift < 64)
            value |= std::uint64_t(b & 0x7f) << shift;
        if (b & 0x80) {
            shift += 7;
            continue;
        }
        previous += value;
        ids.push_back(static_cast<std::int64_t>(previous));
        value = 0;
        shift = 0;
    }
    return ids; // a varint cut off at the end is no id
}

// Works through the tokens above after in steps, each in a transaction of its own. Given the last
// token passed to done, a later call goes on from there. keepGoing is asked only between steps;
// false means stopped early, true that no tokens are left.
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
            // The quotes make the full-text query take the token as a string, not as query syntax.
            // RowWriter depends on the ids coming back in ascending order.
            list.bind(1, "\"" + token + "\"");
            while (list.step())
                rows.add(list.columnInt(0));
            rows.flush();
        }
        after = step.back();
        // Called before the commit, so whatever done writes through this same database connection
        // is kept or lost together with the step's rows.
        done(after);
        t.commit();
    }
}

PostingCursor::PostingCursor(sqlite::Statement& rows, std::string token)
    : m_rows(&rows), m_token(std::move(token)) {}

PostingCursor::~PostingCursor() {
    if (m_rows && m_started)
        m_rows->reset();
}

// The source gives up its statement; otherwise its destructor would reset the rows this cursor is
// still reading.
PostingCursor::PostingCursor(PostingCursor&& o) noexcept
    : m_rows(std::exchange(o.m_rows, nullptr)), m_token(std::move(o.m_token)),
      m_started(o.m_started), m_ended(o.m_ended), m_decoded(o.m_decoded), m_last(o.m_last),
      m_ids(std::move(o.m_ids)), m_at(o.m_at) {}

// Column 0 is the row's greatest id and column 1 its encoded ids. Only the key is read here;
// decoding waits until seek needs it.
bool PostingCursor::nextRow() {
    m_decoded = false;
    if (!m_rows->step()) {
        m_ended = true;
        return false;
    }
    m_last = m_rows->columnInt(0);
    return true;
}

// Gives the least id not below the one asked for. The cursor only moves forward, so successive
// calls must not ask for smaller ids. The statement is bound on the first call, with that call's
// id as its second parameter.
std::optional<std::int64_t> PostingCursor::seek(std::int64_t id) {
    if (m_ended)
        return std::nullopt;
    if (!m_started) {
        m_started = true;
        m_rows->bind(1, m_token).bind(2, id);
        if (!nextRow())
            return std::nullopt;
    }
    for (;;) {
        // A row whose greatest id is below the one sought is stepped over unread.
        while (m_last < id)
            if (!nextRow())
                return std::nullopt;
        if (!m_decoded) {
            m_ids = decodeIds(m_rows->columnView(1));
            m_decoded = true;
            m_at = 0;
        }
        // The search starts at the last position, so ids already passed are not compared again: in
        // 3, 8, 12 with m_at at 1, seeking 9 gives 12.
        m_at = static_cast<std::size_t>(
            std::lower_bound(m_ids.begin() + static_cast<std::ptrdiff_t>(m_at), m_ids.end(), id) -
            m_ids.begin());
        if (m_at < m_ids.size())
            return m_ids[m_at];
        // A row whose ids do not reach its key (a damaged one): on to the next.
        if (!nextRow())
            return std::nullopt;
    }
}

std::vector<std::int64_t> intersect(std::vector<PostingCursor>& lists, std::size_t limit) {
    std::vector<std::int64_t> out;
    // Without lists there is nothing to agree on, and the modulo below would divide by zero.
    if (lists.empty())
        return out;
    // Leapfrog: each list in turn goes to the least id not below the greatest seen; an id
    // every list answers in a row is in all of them.
    std::int64_t target = std::numeric_limits<std::int64_t>::min();
    std::size_t agreeing = 0;
    // With 2, 5, 9 and 5, 9: the lists answer 2, 5, 5, so 5 is kept and the target becomes 6; then
    // both answer 9, and the next seek, for 10, finds an ended list and stops. The result is
    // ascending.
    for (std::size_t i = 0; out.size() < limit; i = (i + 1) % lists.size()) {
        const std::optional<std::int64_t> at = lists[i].seek(target);
        if (!at)
            break;
        if (*at == target) {
            ++agreeing;
        } else {
            target = *at;
            agreeing = 1;
        }
        if (agreeing == lists.size()) {
            out.push_back(target);
            // The greatest possible id cannot be incremented without signed overflow, and nothing
            // can follow it.
            if (target == std::numeric_limits<std::int64_t>::max())
                break;
            ++target;
            agreeing = 0;
        }
    }
    return out;
}

} // namespace yuesheng::service
