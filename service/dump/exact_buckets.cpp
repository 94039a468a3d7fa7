#include "dump/exact_buckets.h"

#include "dump/posting_codec.h"
#include "dump/rare_lists.h"
#include "store/sqlite_db.h"

#include <algorithm>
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
    constexpr auto most = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    std::uint64_t low = 0, id = 0;
    for (std::size_t at = 0; at < row.size();) {
        std::uint64_t dLow = 0, dId = 0;
        if (!nextVarint(row, at, dLow) || !nextVarint(row, at, dId))
            return;
        const std::uint64_t base = dLow == 0 ? id : 0;
        if (dLow > most - low || dId > most - base)
            return; // past the greatest key or id: a damaged row
        low += dLow;
        id = base + dId;
        if (!visit(static_cast<std::int64_t>(low), static_cast<std::int64_t>(id)))
            return;
    }
}

void appendPair(std::string& row, std::pair<std::int64_t, std::int64_t>& before, std::int64_t low,
                std::int64_t id) {
    const bool sameKey = low == before.first && !row.empty();
    appendVarint(row, static_cast<std::uint64_t>(low - before.first));
    appendVarint(row, static_cast<std::uint64_t>(sameKey ? id - before.second : id));
    before = {low, id};
}

std::string encodePairs(const Pairs& pairs) {
    std::string row;
    std::pair<std::int64_t, std::int64_t> before{0, 0};
    for (const auto& [low, id] : pairs)
        appendPair(row, before, low, id);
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
    const int bits = std::min(keyBits - 1, packedRowBits(pairs));
    index.exec("DELETE FROM exact");
    sqlite::Statement put = index.prepare("INSERT INTO exact VALUES (?1, ?2)");
    std::string row;
    std::pair<std::int64_t, std::int64_t> before{0, 0};
    std::int64_t bucket = -1;
    const auto flush = [&] {
        if (bucket >= 0 && !row.empty()) {
            put.bind(1, bucket).bindBlob(2, row).run();
            put.reset();
        }
        row.clear();
        before = {0, 0};
    };
    std::int64_t key = 0, id = 0;
    while (next(key, id)) {
        if (exactBucket(key, bits) != bucket) {
            flush();
            bucket = exactBucket(key, bits);
        }
        appendPair(row, before, lowBits(key, bits), id);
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

void ExactEdits::change(std::int64_t key, std::int64_t id, bool add) {
    const std::int64_t bucket = exactBucket(key, m_bits);
    Pairs pairs;
    {
        const sqlite::Done done(m_get);
        if (m_get.bind(1, bucket).step())
            forEachPair(m_get.columnView(0), [&](std::int64_t low, std::int64_t i) {
                pairs.emplace_back(low, i);
                return true;
            });
    }
    const std::pair<std::int64_t, std::int64_t> pair{lowBits(key, m_bits), id};
    const auto at = std::lower_bound(pairs.begin(), pairs.end(), pair);
    const bool there = at != pairs.end() && *at == pair;
    if (add == there)
        return;
    if (add)
        pairs.insert(at, pair);
    else
        pairs.erase(at);
    if (pairs.empty()) {
        m_drop.bind(1, bucket).run();
        m_drop.reset();
        return;
    }
    m_put.bind(1, bucket).bindBlob(2, encodePairs(pairs)).run();
    m_put.reset();
}

void ExactEdits::add(std::int64_t key, std::int64_t id) {
    change(key, id, true);
}

void ExactEdits::remove(std::int64_t key, std::int64_t id) {
    change(key, id, false);
}

} // namespace yuesheng::service
