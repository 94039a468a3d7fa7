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

constexpr int keyBits = 31;

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>; // (low bits, id)

std::int64_t lowBits(std::int64_t key, int bits) {
    return key & ((std::int64_t{1} << (keyBits - bits)) - 1);
}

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

// The bits of the low bits' steps, Rice-coded with k.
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

} // namespace

std::int64_t exactBucket(std::int64_t key, int bits) {
    return key >> (keyBits - bits);
}

void exactIdsIn(std::string_view row, std::int64_t key, int bits, std::size_t limit,
                std::vector<std::int64_t>& ids) {
    ids.clear();
    const std::int64_t want = lowBits(key, bits);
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
    // Rows of about a hundred pairs: each row's own cost is spread over more of them.
    const int bits = std::min(keyBits - 1, packedRowBits(pairs / 4));
    index.exec("DELETE FROM exact");
    sqlite::Statement put = index.prepare("INSERT INTO exact VALUES (?1, ?2)");
    Pairs row;
    std::int64_t bucket = -1;
    const auto flush = [&] {
        if (bucket >= 0 && !row.empty()) {
            put.bind(1, bucket).bindBlob(2, encodePairs(row)).run();
            put.reset();
        }
        row.clear();
    };
    std::int64_t key = 0, id = 0;
    while (next(key, id)) {
        if (exactBucket(key, bits) != bucket) {
            flush();
            bucket = exactBucket(key, bits);
        }
        row.emplace_back(lowBits(key, bits), id);
    }
    flush();
    sqlite::Statement meta = index.prepare("INSERT OR REPLACE INTO meta VALUES ('exact_bits', ?1)");
    meta.bind(1, std::to_string(bits)).run();
}

ExactEdits::ExactEdits(sqlite::Database& db)
    : m_bits(static_cast<int>(
          db.queryInt("SELECT value FROM meta WHERE key = 'exact_bits'").value_or(0))),
      m_get(db.prepare("SELECT keys FROM exact WHERE bucket = ?1")),
      m_put(db.prepare("INSERT OR REPLACE INTO exact VALUES (?1, ?2)")),
      m_drop(db.prepare("DELETE FROM exact WHERE bucket = ?1")) {
    if (m_bits <= 0 || m_bits >= keyBits)
        throw std::runtime_error("the index has no rows of exact keys");
}

void ExactEdits::add(std::int64_t key, std::int64_t id) {
    m_pending[exactBucket(key, m_bits)][{lowBits(key, m_bits), id}] = true;
}

void ExactEdits::remove(std::int64_t key, std::int64_t id) {
    m_pending[exactBucket(key, m_bits)][{lowBits(key, m_bits), id}] = false;
}

void ExactEdits::flush() {
    Pairs pairs, now;
    for (const auto& [bucket, edits] : m_pending) {
        pairs.clear();
        {
            const sqlite::Done done(m_get);
            if (m_get.bind(1, bucket).step())
                forEachPair(m_get.columnView(0), [&](std::int64_t low, std::int64_t i) {
                    pairs.emplace_back(low, i);
                    return true;
                });
        }
        // Both in order: one walk.
        now.clear();
        auto in = pairs.begin();
        bool changed = false;
        for (const auto& [pair, present] : edits) {
            for (; in != pairs.end() && *in < pair; ++in)
                now.push_back(*in);
            const bool there = in != pairs.end() && *in == pair;
            if (there)
                ++in;
            if (present)
                now.push_back(pair);
            changed = changed || there != present;
        }
        if (!changed)
            continue;
        now.insert(now.end(), in, pairs.end());
        if (now.empty()) {
            m_drop.bind(1, bucket).run();
            m_drop.reset();
            continue;
        }
        m_put.bind(1, bucket).bindBlob(2, encodePairs(now)).run();
        m_put.reset();
    }
    m_pending.clear();
}

} // namespace yuesheng::service
