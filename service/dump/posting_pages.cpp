#include "dump/posting_pages.h"

#include "dump/dump_postings.h"
#include "dump/page_room.h"
#include "dump/posting_codec.h"

#include <algorithm>
#include <string>

namespace yuesheng::service {

namespace {

// A page's header in an index b-tree's leaf, and each cell's pointer.
constexpr std::size_t leafHeader = 8, cellPointer = 2;

// Below this room a page is left as it is: a cut there would cost about as much.
constexpr std::size_t minCut = 64;

// The bytes of an integer in a record: 0 and 1 in the type alone.
std::size_t integerBytes(std::int64_t v) {
    if (v == 0 || v == 1)
        return 0;
    for (const std::size_t b : {1, 2, 3, 4, 6})
        if (v >= -(std::int64_t{1} << (8 * b - 1)) && v < (std::int64_t{1} << (8 * b - 1)))
            return b;
    return 8;
}

// The record (token, last, ids): its header's size, the columns' types, the values.
std::size_t payloadBytes(std::size_t keyBytes, std::int64_t last, std::size_t idsBytes) {
    return 1 + varintSize(2 * keyBytes + 12) + 1 + varintSize(2 * idsBytes + 12) + keyBytes +
           integerBytes(last) + idsBytes;
}

} // namespace

PostingPageFill::PostingPageFill(std::size_t usableBytes)
    : m_usable(usableBytes), m_free(usableBytes - leafHeader),
      // Past this, SQLite keeps some of a row on overflow pages of its own.
      m_maxLocal((usableBytes - 12) * 64 / 255 - 23) {}

bool PostingPageFill::fits(std::size_t keyBytes, std::int64_t last, std::size_t idsBytes) const {
    const std::size_t payload = payloadBytes(keyBytes, last, idsBytes);
    return payload <= m_maxLocal && varintSize(payload) + payload + cellPointer <= m_free;
}

std::size_t PostingPageFill::room(std::size_t keyBytes, std::int64_t last) const {
    return mostThatFits(m_usable, [&](std::size_t n) { return fits(keyBytes, last, n); });
}

void PostingPageFill::add(std::size_t keyBytes, std::int64_t last, std::size_t idsBytes) {
    if (!fits(keyBytes, last, idsBytes)) {
        m_free = m_usable - leafHeader; // the row goes above; the next begins a page
        return;
    }
    const std::size_t payload = payloadBytes(keyBytes, last, idsBytes);
    m_free -= varintSize(payload) + payload + cellPointer;
}

namespace {

// One list as rows that fill the pages: each row as long as the room left on the page being
// filled, at most postingBytes.
void writeFilled(sqlite::Statement& put, PostingPageFill& fill, std::string_view key,
                 const std::vector<std::int64_t>& ids, std::int64_t lastId) {
    const int k = riceParameter(static_cast<double>(std::max<std::int64_t>(lastId, 1)) /
                                static_cast<double>(std::max<std::size_t>(ids.size(), 1)));
    // A row's last is at most the greatest id, and room is reckoned with that.
    const std::int64_t lastBound = std::max(lastId, ids.empty() ? 0 : ids.back());
    std::vector<std::int64_t> row;
    std::uint64_t bits = 0;
    std::size_t limit = 0;
    const auto begin = [&] {
        const std::size_t room = fill.room(key.size(), lastBound);
        // Where too little is left, the row goes up between two pages, as long as a row may
        // be: a row of one id there would save the pages above some bytes, but add a row a
        // page that a search steps over.
        limit = room >= minCut ? std::min(room, postingBytes) : postingBytes;
    };
    const auto flush = [&] {
        const std::string bytes = encodeIds(row, k);
        fill.add(key.size(), row.back(), bytes.size());
        put.bindBlob(1, key).bind(2, row.back()).bindBlob(3, bytes).run();
        put.reset();
        row.clear();
        bits = 0;
    };
    for (const std::int64_t id : ids) {
        if (row.empty()) {
            begin();
            row.push_back(id);
            continue;
        }
        const std::uint64_t more = gapBits(static_cast<std::uint64_t>(id - row.back()), k);
        if (rowBytes(row.size() + 1, row.front(), bits + more) > limit) {
            flush();
            begin();
            row.push_back(id);
            continue;
        }
        bits += more;
        row.push_back(id);
    }
    if (!row.empty())
        flush();
}

} // namespace

void fillPostings(
    sqlite::Database& index,
    const std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>>& replaced,
    std::int64_t lastId) {
    constexpr std::string_view form =
        " (token BLOB, last INTEGER, ids BLOB, PRIMARY KEY (token, last)) WITHOUT ROWID";
    index.exec("DROP TABLE IF EXISTS postings_cut; CREATE TABLE postings_cut" + std::string(form));
    PostingPageFill fill(
        static_cast<std::size_t>(index.queryInt("PRAGMA page_size").value_or(4096)));
    {
        sqlite::Statement all =
            index.prepare("SELECT token, ids FROM postings ORDER BY token, last");
        sqlite::Statement put = index.prepare("INSERT INTO postings_cut VALUES (?1, ?2, ?3)");
        std::vector<std::int64_t> ids, row;
        std::string token;
        auto next = replaced.begin(); // the next list replaced, in key order
        const auto take = [&](const std::vector<std::pair<std::int64_t, std::string>>& rows) {
            ids.clear();
            for (const auto& [last, bytes] : rows) {
                decodeInto(bytes, row);
                ids.insert(ids.end(), row.begin(), row.end());
            }
        };
        const auto upTo = [&](std::string_view before, bool through) {
            for (; next != replaced.end() &&
                   (next->first < before || (through && next->first == before));
                 ++next) {
                take(next->second);
                writeFilled(put, fill, next->first, ids, lastId);
            }
        };
        bool more = all.step();
        while (more) {
            token.assign(all.columnView(0));
            upTo(token, false);
            const bool isReplaced = next != replaced.end() && next->first == token;
            ids.clear();
            for (; more && all.columnView(0) == token; more = all.step()) {
                if (isReplaced)
                    continue;
                decodeInto(all.columnView(1), row);
                ids.insert(ids.end(), row.begin(), row.end());
            }
            if (isReplaced)
                upTo(token, true);
            else
                writeFilled(put, fill, token, ids, lastId);
        }
        for (; next != replaced.end(); ++next) {
            take(next->second);
            writeFilled(put, fill, next->first, ids, lastId);
        }
    }
    // Copied whole into an empty table, the rows land as the fill told: SQLite then packs
    // each page before it begins the next, where rows inserted one by one leave pages less
    // full as it balances them.
    index.exec("DROP TABLE postings; CREATE TABLE postings" + std::string(form) +
               "; INSERT INTO postings SELECT * FROM postings_cut; DROP TABLE postings_cut");
}

} // namespace yuesheng::service
