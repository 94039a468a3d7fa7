/*
 * Copies each gram token's track ids out of the FTS5 table into compact lists, and reads such
 * lists back to find the tracks several tokens share. Writing goes through the tokens in order, a
 * transaction per step: short lists gather in rare_build and are joined into bucket rows at the
 * end, longer ones are cut into rows keyed by their greatest id. Reading is by cursors that only
 * move forward, over rows, a decoded list or a union, and intersect() leapfrogs them. All of it
 * relies on ids in ascending order, for the gaps, the row keys and the binary search alike.
 */
#include "dump/dump_postings.h"

#include "dump/gram_covers.h"
#include "dump/posting_rows.h"

#include "dump/rare_lists.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

namespace yuesheng::service {

namespace {

// One token's list as rows of at most postingBytes, Rice-coded with k, each handed to
// put(last, bytes).
class RowWriter {
  public:
    RowWriter(std::function<void(std::int64_t, std::string)> put, int k)
        : m_put(std::move(put)), m_k(k) {}
    // Ids must come in ascending order: the gap is taken as unsigned, so a smaller id would wrap
    // to a huge one. After 10, adding 13 counts the bits of a gap of 3; a row's first id has no
    // gap and is passed to rowBytes() by itself.
    void add(std::int64_t id) {
        if (!m_ids.empty())
            m_bits += gapBits(static_cast<std::uint64_t>(id - m_ids.back()), m_k);
        m_ids.push_back(id);
        ++m_written;
        // Room for one more gap (an escaped one), else a new row.
        if (rowBytes(m_ids.size(), m_ids.front(), m_bits) + 16 > postingBytes)
            flush();
    }
    // Must be called once after the last add(), or the ids still held are lost. Does nothing when
    // that add() has just filled a row, so no empty row is written.
    void flush() {
        if (m_ids.empty())
            return;
        m_put(m_ids.back(), encodeIds(m_ids, m_k));
        m_ids.clear();
        m_bits = 0;
    }
    // Ids over all rows so far, unlike m_ids, which starts again with each row.
    std::int64_t written() const { return m_written; }

  private:
    const std::function<void(std::int64_t, std::string)> m_put;
    const int m_k;
    std::vector<std::int64_t> m_ids;
    std::uint64_t m_bits = 0;
    std::int64_t m_written = 0;
};

// The rare rows' form of meta, set at the first step.
RareRows rareRows(sqlite::Database& index, std::int64_t lastId) {
    // A stored value wins over a newly computed one, so a build that resumes encodes its rare
    // entries in the same form as those already in rare_build.
    const auto meta = [&](std::string_view key, const std::function<std::int64_t()>& first) {
        const std::string at = "SELECT value FROM meta WHERE key = '" + std::string(key) + "'";
        if (const auto v = index.queryInt(at))
            return *v;
        const std::int64_t v = first();
        index.exec("INSERT INTO meta VALUES ('" + std::string(key) + "', '" + std::to_string(v) +
                   "')");
        return v;
    };
    const auto bits = meta("rare_bits", [&] {
        return packedRowBits(index
                                 .queryInt("SELECT count(*) FROM gram_counts WHERE tracks <= " +
                                           std::to_string(rareTracks))
                                 .value_or(0));
    });
    return {static_cast<int>(bits),
            meta("rare_span", [&] { return std::max<std::int64_t>(lastId, 1); })};
}

// The rows of rare out of rare_build, in the caller's transaction.
void writeRareRows(sqlite::Database& index) {
    // Rows are made anew from rare_build. Ordering by bucket brings a bucket's entries together,
    // so one pass can join them, and by token fixes their order within the row.
    index.exec("DELETE FROM rare");
    sqlite::Statement read = index.prepare("SELECT bucket, list FROM rare_build ORDER BY 1, token");
    sqlite::Statement put = index.prepare("INSERT INTO rare VALUES (?1, ?2)");
    std::string row;
    std::int64_t bucket = -1;
    // The row is empty at the first bucket, so the starting -1 is never written.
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
    // No further bucket follows to trigger the write of the last one.
    flush();
    index.exec("DELETE FROM rare_build");
}

} // namespace

// Writes a list as ordinary rows whatever its length, with no turn to the rare form. An empty list
// gets no rows but still a count of 0. The key is stored as given, so the caller must have made
// it.
void writeList(sqlite::Statement& put, sqlite::Statement& count, const std::string& key,
               const std::vector<std::int64_t>& ids, std::int64_t lastId) {
    for (const auto& [last, bytes] : listRows(ids, lastId)) {
        put.bindBlob(1, key).bind(2, last).bindBlob(3, bytes).run();
        put.reset();
    }
    count.bindBlob(1, key).bind(2, static_cast<std::int64_t>(ids.size())).run();
    count.reset();
}

std::vector<std::pair<std::int64_t, std::string>> listRows(const std::vector<std::int64_t>& ids,
                                                           std::int64_t lastId) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    // The Rice parameter comes from the mean gap: 1,000 ids up to a lastId of 1,000,000 give
    // 1,000. The lower limits of 1 keep an empty list from dividing by zero.
    RowWriter rows(
        [&](std::int64_t last, std::string bytes) { out.emplace_back(last, std::move(bytes)); },
        riceParameter(static_cast<double>(std::max<std::int64_t>(lastId, 1)) /
                      static_cast<double>(std::max<std::size_t>(ids.size(), 1))));
    for (const std::int64_t id : ids)
        rows.add(id);
    rows.flush();
    return out;
}

// Resumes after the token given, which is itself excluded, and answers false when keepGoing ends
// it between two steps. The token handed to done is the one to pass as after next time.
bool writePostings(sqlite::Database& index, std::string after, std::size_t tokensPerStep,
                   const std::function<void(const std::string&)>& done,
                   const std::function<bool()>& keepGoing, std::int64_t lastId) {
    sqlite::Statement tokens = index.prepare(
        "SELECT token, tracks FROM gram_counts WHERE token > ?1 ORDER BY token LIMIT ?2");
    sqlite::Statement list = index.prepare("SELECT rowid FROM grams WHERE grams MATCH ?1");
    sqlite::Statement put = index.prepare("INSERT INTO postings VALUES (?1, ?2, ?3)");
    sqlite::Statement count = index.prepare("INSERT OR REPLACE INTO counts VALUES (?1, ?2)");
    sqlite::Statement putRare = index.prepare("INSERT INTO rare_build VALUES (?1, ?2, ?3)");
    const RareRows form = rareRows(index, lastId);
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
        // No token is left, so the rare rows and the covers are written and committed together. A
        // build cut short in here finds no tokens again at its next start and repeats just this
        // part.
        if (step.empty()) {
            sqlite::Transaction t(index);
            writeRareRows(index);
            writeCovers(index, lastId, [](const std::string&) {});
            t.commit();
            return true;
        }
        sqlite::Transaction t(index);
        std::string entry;
        for (const auto& [token, tracks] : step) {
            const std::string key = tokenKey(token);
            const sqlite::Done d(list);
            // In double quotes FTS5 takes the token as a string and not as query syntax.
            list.bind(1, "\"" + token + "\"");
            ids.clear();
            // Reads one id more than a rare list may have, to tell the two kinds apart. Were
            // rareTracks 8, a list of 8 would run out at 8 ids, while a longer one stops with 9
            // held. The size is tested before the step, so no id is fetched and dropped, and the
            // loop below goes on at the tenth.
            while (ids.size() <= rareTracks && list.step())
                ids.push_back(list.columnInt(0));
            if (ids.size() <= rareTracks) {
                if (!ids.empty()) {
                    entry.clear();
                    appendRare(entry, key, ids, form);
                    putRare.bind(1, rareBucket(key, form.bits))
                        .bindBlob(2, key)
                        .bindBlob(3, entry)
                        .run();
                    putRare.reset();
                }
                // A rare token gets no row in counts.
                continue;
            }
            // The tracks of gram_counts serve just to choose the parameter; the count stored below
            // is of the ids really written.
            RowWriter rows(
                [&](std::int64_t last, const std::string& bytes) {
                    put.bindBlob(1, key).bind(2, last).bindBlob(3, bytes).run();
                    put.reset();
                },
                riceParameter(static_cast<double>(std::max<std::int64_t>(lastId, 1)) /
                              static_cast<double>(std::max<std::int64_t>(tracks, 1))));
            // The ids read to test for rarity go first, which keeps the list ascending.
            for (const std::int64_t id : ids)
                rows.add(id);
            while (list.step())
                rows.add(list.columnInt(0));
            rows.flush();
            count.bindBlob(1, key).bind(2, rows.written()).run();
            count.reset();
        }
        after = step.back().first;
        // Called before the commit, so that what the caller records of the token in this database
        // lands in the same transaction as its lists. Recorded afterwards, a break between the two
        // would have the step inserted twice.
        done(after);
        t.commit();
    }
}

// The token is bound as a blob, so it must be in the form of the stored keys. The statement and
// the buffer stay the caller's and must outlive the cursor.
PostingCursor::PostingCursor(sqlite::Statement& rows, std::string token,
                             std::vector<std::int64_t>& buffer, PostingRows* decoded)
    : m_rows(&rows), m_token(std::move(token)), m_ids(&buffer), m_decoded(decoded) {
    m_ids->clear();
}

// Over a list already decoded. An empty buffer is given the end mark, so that the cursor has an id
// to stand on.
PostingCursor::PostingCursor(std::vector<std::int64_t>& buffer)
    : m_rows(nullptr), m_started(true), m_ids(&buffer) {
    if (buffer.empty()) {
        buffer.assign(1, end);
        m_last = end;
    } else {
        m_last = buffer.back();
    }
}

// Over the ids that at least one part holds. It presents them as a row of a single id, held in the
// union itself.
PostingCursor::PostingCursor(std::vector<PostingCursor> parts)
    : m_rows(nullptr), m_started(true), m_union(std::make_unique<Union>()) {
    m_union->heads.assign(parts.size(), least - 1); // below any seek: each part read first
    m_union->parts = std::move(parts);
    m_union->at.assign(1, least);
    m_ids = &m_union->at;
    m_last = least - 1; // so that the first seek reads the parts
}

// A cursor that was moved from has no statement left, so it cannot reset the one its successor is
// reading.
PostingCursor::~PostingCursor() {
    if (m_rows && m_started)
        m_rows->reset();
}

// For a union, m_ids points into the heap object that m_union owns, which does not move, so the
// copied pointer stays good.
PostingCursor::PostingCursor(PostingCursor&& o) noexcept
    : m_rows(std::exchange(o.m_rows, nullptr)), m_token(std::move(o.m_token)),
      m_started(o.m_started), m_ids(o.m_ids), m_decoded(o.m_decoded), m_at(o.m_at),
      m_last(o.m_last), m_union(std::move(o.m_union)) {}

// Asks just the parts whose head is below id, then takes the least head. With heads 5 and 9 and id
// 7, the first part alone is sought; if it gives 12, the answer is 9. An id in several parts comes
// out once, since the next higher seek moves them all past it.
std::int64_t PostingCursor::nextOfUnion(std::int64_t id) {
    Union& u = *m_union;
    std::int64_t least = end;
    for (std::size_t i = 0; i < u.parts.size(); ++i) {
        if (u.heads[i] < id)
            u.heads[i] = u.parts[i].seek(id);
        least = std::min(least, u.heads[i]);
    }
    u.at[0] = least;
    m_at = 0;
    // The greatest id of this one-id row, so that a seek past it needs the parts again.
    m_last = least;
    return least;
}

// Loads the next row that holds an id of at least the one sought, and answers that id or end. The
// statement only goes forward, so the ids sought must not decrease.
std::int64_t PostingCursor::nextRows(std::int64_t id) {
    if (m_union)
        return nextOfUnion(id);
    if (!m_rows) { // a whole list, gone through
        m_ids->assign(1, end);
        m_at = 0;
        m_last = end;
        return end;
    }
    // Bound once, at the first seek: later calls step on through the same result, and rows below
    // their id are skipped by key.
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
            // The row's last id is at least id, so the search is sure to find a place within the
            // row.
            m_at = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), id) -
                                            ids.begin());
            return ids[m_at];
        }
    }
}

// The ids from from on that every list holds, ascending and at most limit of them. The cursors are
// left advanced, so the lists serve one pass; no lists give no ids.
std::vector<std::int64_t> intersect(std::vector<PostingCursor>& lists, std::size_t limit,
                                    std::int64_t from) {
    std::vector<std::int64_t> out;
    if (lists.empty())
        return out;
    // Two lists of rows about as dense as each other: merged a row at a time, each step
    // without a branch, where a seek each would mispredict at about every id. (Of a list
    // much rarer than the other, the seeks step over the other's ids, and its rows unread.)
    const bool mergeable = lists.size() >= 2 && !lists[0].m_union && !lists[1].m_union;
    // Needs both cursors standing on an id in a loaded row, which is why both are sought before it
    // is called.
    const auto comparable = [](const PostingCursor& a, const PostingCursor& b) {
        const std::vector<std::int64_t>&x = *a.m_ids, &y = *b.m_ids;
        // Ids left in the row over the ids it spans, within a factor of 8.
        const double left = static_cast<double>(x.size() - a.m_at),
                     span = static_cast<double>(a.m_last - x[a.m_at]) + 1,
                     otherLeft = static_cast<double>(y.size() - b.m_at),
                     otherSpan = static_cast<double>(b.m_last - y[b.m_at]) + 1;
        // Multiplied out to avoid dividing. Over equal spans of 1,000, 100 ids against 20 are
        // merged (100,000 is within 160,000), but 100 against 10 are not (past 80,000).
        return left * otherSpan <= 8 * otherLeft * span && otherLeft * span <= 8 * left * otherSpan;
    };
    // The first (rarest) list leads; the next is asked only about an id all before it hold,
    // so that a list many tracks hold is read only where the rarer ones meet.
    std::int64_t target = std::max(from, PostingCursor::least);
    while (out.size() < limit) {
        const std::int64_t lead = lists[0].seek(target);
        if (lead == PostingCursor::end)
            break;
        target = lead;
        // When the second list is at its end, the merge is skipped and the general path below
        // meets the same end and stops.
        if (mergeable && lists[1].seek(lead) != PostingCursor::end &&
            comparable(lists[0], lists[1])) {
            PostingCursor &a = lists[0], &b = lists[1];
            const std::int64_t* const x = a.m_ids->data();
            const std::int64_t* const y = b.m_ids->data();
            const std::size_t xs = a.m_ids->size(), ys = b.m_ids->size();
            std::size_t i = a.m_at, j = b.m_at;
            bool ended = false; // a further list has no more ids
            // With 3, 7, 9 and 7, 8: 3 is passed, 7 is a match, then 8 is passed and the second
            // row is done.
            while (i < xs && j < ys) {
                const std::int64_t u = x[i], v = y[j];
                if (u == v) [[unlikely]] {
                    std::size_t k = 2;
                    // The further lists are asked only about an id both rows share. These ids
                    // rise, as their cursors require.
                    for (; k < lists.size(); ++k)
                        if (const std::int64_t at = lists[k].seek(u); at != u) {
                            ended = at == PostingCursor::end;
                            break;
                        }
                    ++i;
                    ++j;
                    if (ended)
                        break;
                    if (k == lists.size()) {
                        out.push_back(u);
                        if (out.size() == limit)
                            break;
                    }
                    continue;
                }
                // Exactly one of the two moves on, the one at the smaller id.
                i += u < v;
                j += v < u;
            }
            if (ended)
                break;
            // Each cursor where the merge left it; a row gone through ends at its last id,
            // which every later seek is past.
            a.m_at = std::min(i, xs - 1);
            b.m_at = std::min(j, ys - 1);
            // No shared id can lie below the larger of the two places. In the example above the
            // first stands at 9 and the second is past 8, so the search goes on from 9.
            target = std::max(i < xs ? x[i] : a.m_last + 1, j < ys ? y[j] : b.m_last + 1);
            continue;
        }
        std::size_t i = 1;
        for (; i < lists.size(); ++i) {
            const std::int64_t at = lists[i].seek(lead);
            if (at != lead) {
                // The list holds nothing between lead and this id, so the first list can jump
                // there: with lead 10 and an answer of 40, the next lead is at least 40 and the
                // remaining lists are not asked about 10.
                target = at;
                break;
            }
        }
        if (target == PostingCursor::end)
            break;
        // No list broke the loop, so each of them holds lead.
        if (i == lists.size()) {
            out.push_back(lead);
            target = lead + 1;
        }
    }
    return out;
}

} // namespace yuesheng::service
