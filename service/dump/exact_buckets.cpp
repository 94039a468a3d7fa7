#include "dump/exact_buckets.h"

#include "dump/bit_stream.h"
#include "dump/posting_codec.h"
#include "dump/rare_lists.h"
#include "store/sqlite_db.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace yuesheng::service {

namespace {

// The width exactKey leaves of its hash (64 - 33); the two must change together.
constexpr int keyBits = 31;

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>; // (key less the row's first, id)

// Each pair of the row in order to visit(low, id); stops where visit says false.
template <class Visit> void forEachPair(std::string_view row, Visit visit) {
    std::size_t at = 0;
    std::uint64_t n = 0;
    if (!nextVarint(row, at, n) || row.size() - at < 2)
        return;
    const int k = static_cast<unsigned char>(row[at]);
    const int w = static_cast<unsigned char>(row[at + 1]);
    if (k > keyBits || w < 1 || w > 63)
        return; // a damaged row
    const auto* data = reinterpret_cast<const unsigned char*>(row.data());
    BitReader in(data + at + 2, data + row.size());
    std::uint64_t low = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t q = 0, r = 0, id = 0;
        if (!in.unary(q) || q >> keyBits || !in.bits(k, r) || !in.wide(w, id))
            return;
        low += q << k | r;
        if (low >> keyBits)
            return; // past the greatest key: a damaged row
        if (!visit(static_cast<std::int64_t>(low), static_cast<std::int64_t>(id)))
            return;
    }
}

// The bits of the keys' steps, Rice-coded with k.
std::uint64_t stepBits(const Pairs& pairs, int k) {
    std::uint64_t bits = 0;
    std::int64_t before = 0;
    for (const auto& [low, id] : pairs) {
        bits += (static_cast<std::uint64_t>(low - before) >> k) + 1 + static_cast<std::uint64_t>(k);
        before = low;
    }
    return bits;
}

std::string encodePairs(const Pairs& pairs) {
    // The bits are convex in k (each step of k saves at most what the one before saved): the
    // first k that the next does not beat is the least of the best, as a scan of all finds.
    int k = 0;
    for (std::uint64_t bits = stepBits(pairs, 0); k + 1 < keyBits; ++k) {
        const std::uint64_t next = stepBits(pairs, k + 1);
        if (next >= bits)
            break;
        bits = next;
    }
    std::int64_t most = 1;
    for (const auto& p : pairs)
        most = std::max(most, p.second);
    const int w = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(most)));
    std::string row;
    appendVarint(row, pairs.size());
    row += static_cast<char>(k);
    row += static_cast<char>(w);
    BitWriter bits(row);
    std::int64_t before = 0;
    for (const auto& [low, id] : pairs) {
        const auto step = static_cast<std::uint64_t>(low - before);
        bits.zeros(step >> k);
        bits.put(1, 1);
        bits.put(step, k);
        bits.wide(static_cast<std::uint64_t>(id), w);
        before = low;
    }
    bits.finish();
    return row;
}

// A table's leaf page: its header, and each cell's pointer.
constexpr std::size_t leafHeader = 8, cellPointer = 2;

// What a row (first, data of dataBytes) takes of its leaf page: the record (its header's
// size, the key kept as a NULL, the blob's type, the blob), its size and key, its pointer.
std::size_t cellBytes(std::int64_t first, std::size_t dataBytes) {
    const std::size_t payload = 1 + 1 + varintSize(2 * dataBytes + 12) + dataBytes;
    return varintSize(payload) + varintSize(static_cast<std::uint64_t>(first)) + payload +
           cellPointer;
}

// The rows being written, cut where the page being filled has no room for the next key's
// pairs: SQLite appends rows in key order to the last page while they fit, and begins the
// next with the one that does not.
class ExactRowWriter {
  public:
    ExactRowWriter(sqlite::Database& index, std::int64_t pairs)
        : m_put(index.prepare("INSERT INTO exact VALUES (?1, ?2)")),
          m_usable(static_cast<std::size_t>(index.queryInt("PRAGMA page_size").value_or(4096))),
          m_free(m_usable - leafHeader),
          // The steps' k over the whole table: a row's own best is no more bytes.
          m_k(riceParameter(static_cast<double>(std::int64_t{1} << keyBits) /
                            static_cast<double>(std::max<std::int64_t>(pairs, 1)))) {}

    /// All the pairs of one key, ascending by id.
    void addKey(std::int64_t key, const std::vector<std::int64_t>& ids) {
        if (!m_row.empty()) {
            std::uint64_t steps = m_steps, most = m_most;
            const std::size_t n = m_row.size() + ids.size();
            add(steps, most, key - m_first, ids);
            const std::size_t bytes = estimate(n, steps, most);
            if (bytes > exactRowBytes || cellBytes(m_first, bytes) > m_free)
                flush();
        }
        if (m_row.empty())
            m_first = key;
        add(m_steps, m_most, key - m_first, ids);
        for (const std::int64_t id : ids)
            m_row.emplace_back(key - m_first, id);
    }

    void flush() {
        if (m_row.empty())
            return;
        const std::string bytes = encodePairs(m_row);
        const std::size_t cell = cellBytes(m_first, bytes.size());
        // Past a page less 35 bytes a row's payload spills onto pages of its own; a row
        // that does not fit begins the next page.
        if (cell > m_free)
            m_free = m_usable - leafHeader;
        m_free -= std::min(m_free, cell);
        m_put.bind(1, m_first).bindBlob(2, bytes).run();
        m_put.reset();
        m_row.clear();
        m_steps = m_most = 0;
    }

  private:
    // The steps' bits and the greatest id with the pairs of key (at low of the row) added.
    void add(std::uint64_t& steps, std::uint64_t& most, std::int64_t low,
             const std::vector<std::int64_t>& ids) const {
        const std::int64_t before = m_row.empty() ? 0 : m_row.back().first;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto step = static_cast<std::uint64_t>(i == 0 ? low - before : 0);
            steps += (step >> m_k) + 1 + static_cast<std::uint64_t>(m_k);
            most = std::max(most, static_cast<std::uint64_t>(ids[i]));
        }
    }
    static std::size_t estimate(std::size_t n, std::uint64_t steps, std::uint64_t most) {
        const auto w = static_cast<std::uint64_t>(std::bit_width(std::max<std::uint64_t>(most, 1)));
        return varintSize(n) + 2 + static_cast<std::size_t>((steps + n * w + 7) / 8);
    }

    sqlite::Statement m_put;
    const std::size_t m_usable;
    std::size_t m_free;
    const int m_k;
    Pairs m_row;
    std::int64_t m_first = 0;
    std::uint64_t m_steps = 0, m_most = 0;
};

} // namespace

std::string exactRowQuery(const std::string& schema) {
    return "SELECT first, keys FROM " + schema +
           ".exact WHERE first <= ?1 ORDER BY first DESC LIMIT 1";
}

void exactIdsIn(std::string_view row, std::int64_t first, std::int64_t key, std::size_t limit,
                std::vector<std::int64_t>& ids) {
    ids.clear();
    const std::int64_t want = key - first;
    if (want < 0 || limit == 0)
        return;
    forEachPair(row, [&](std::int64_t low, std::int64_t id) {
        if (low == want)
            ids.push_back(id);
        return low <= want && ids.size() < limit;
    });
}

void writeExactRows(sqlite::Database& index) {
    sqlite::Statement read = index.prepare("SELECT key, id FROM exact_keys ORDER BY key, id");
    writeExactRows(index, index.queryInt("SELECT count(*) FROM exact_keys").value_or(0),
                   [&](std::int64_t& key, std::int64_t& id) {
                       if (!read.step())
                           return false;
                       key = read.columnInt(0);
                       id = read.columnInt(1);
                       return true;
                   });
}

void writeExactRows(sqlite::Database& index, std::int64_t pairs,
                    const std::function<bool(std::int64_t& key, std::int64_t& id)>& next) {
    index.exec("DELETE FROM exact");
    ExactRowWriter rows(index, pairs);
    std::vector<std::int64_t> ids;
    std::int64_t key = 0, id = 0, of = -1;
    while (next(key, id)) {
        if (key != of && !ids.empty()) {
            rows.addKey(of, ids);
            ids.clear();
        }
        of = key;
        ids.push_back(id);
    }
    if (!ids.empty())
        rows.addKey(of, ids);
    rows.flush();
}

ExactEdits::ExactEdits(sqlite::Database& db)
    : m_row(db.prepare(exactRowQuery("main"))),
      m_put(db.prepare("INSERT OR REPLACE INTO exact VALUES (?1, ?2)")),
      m_drop(db.prepare("DELETE FROM exact WHERE first = ?1")) {}

void ExactEdits::add(std::int64_t key, std::int64_t id) {
    m_pending[{key, id}] = true;
}

void ExactEdits::remove(std::int64_t key, std::int64_t id) {
    m_pending[{key, id}] = false;
}

void ExactEdits::flush() {
    // Each change with its row, as the rows stand before any is written: a row holds the
    // keys from its first to the next row's, and a key before every row's has none (-1).
    struct Row {
        std::int64_t first = -1;
        std::string bytes;
        std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, bool>> edits;
    };
    std::vector<Row> rows;
    for (const auto& edit : m_pending) {
        std::int64_t first = -1;
        std::string_view bytes;
        const sqlite::Done done(m_row);
        if (m_row.bind(1, edit.first.first).step()) {
            first = m_row.columnInt(0);
            bytes = m_row.columnView(1);
        }
        if (rows.empty() || rows.back().first != first)
            rows.push_back({first, std::string(bytes), {}});
        rows.back().edits.push_back(edit);
    }
    m_pending.clear();
    Pairs now;
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs; // (key, id)
    for (const Row& row : rows) {
        pairs.clear();
        forEachPair(row.bytes, [&](std::int64_t low, std::int64_t id) {
            pairs.emplace_back(row.first + low, id);
            return true;
        });
        // Both in order: one walk.
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        auto in = pairs.begin();
        bool changed = false;
        for (const auto& [pair, present] : row.edits) {
            for (; in != pairs.end() && *in < pair; ++in)
                merged.push_back(*in);
            const bool there = in != pairs.end() && *in == pair;
            if (there)
                ++in;
            if (present)
                merged.push_back(pair);
            changed = changed || there != present;
        }
        if (!changed)
            continue;
        merged.insert(merged.end(), in, pairs.end());
        if (merged.empty()) {
            if (row.first >= 0) {
                // Its keys' range goes to the row before, which holds none of them.
                m_drop.bind(1, row.first).run();
                m_drop.reset();
            }
            continue;
        }
        // A row keeps its first though its first key goes: the keys it holds stay its own.
        const std::int64_t first = row.first >= 0 ? row.first : merged.front().first;
        now.clear();
        for (const auto& [key, id] : merged)
            now.emplace_back(key - first, id);
        m_put.bind(1, first).bindBlob(2, encodePairs(now)).run();
        m_put.reset();
    }
}

} // namespace yuesheng::service
