/*
 * Reads and writes the packed rows that hold many short lists each, working on bytes alone.
 * nextEntry is the one parser, and findRare and decodeRare walk a row with it from the start;
 * appendRare writes the layout it expects. rareBucket picks the row for a key, so its hash and bit
 * count must stay those the index was built with.
 */
#include "dump/rare_lists.h"

#include "dump/posting_codec.h"
#include "store/index_file.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace yuesheng::service {

namespace {

constexpr auto maxId = std::uint64_t(std::numeric_limits<std::int64_t>::max());

// One entry from at: its key and, when ids is given, its list; false where the row ends
// or is cut off.
bool nextEntry(std::string_view row, std::size_t& at, std::string_view& key,
               std::vector<std::int64_t>* ids) {
    std::uint64_t length = 0, n = 0;
    // The length is compared with what is left, so a huge damaged value cannot overflow a sum. The
    // key is a view into row and lives only as long as its bytes.
    if (!nextVarint(row, at, length) || length > row.size() - at)
        return false;
    key = row.substr(at, length);
    at += length;
    if (!nextVarint(row, at, n))
        return false;
    if (ids)
        ids->clear();
    std::uint64_t id = 0;
    // The deltas are read even when ids is null, because an entry does not store its byte length
    // and the next one starts only after them.
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t delta = 0;
        // Past the greatest id: a damaged row.
        if (!nextVarint(row, at, delta) || delta > maxId - id)
            return false;
        id += delta;
        if (ids)
            ids->push_back(static_cast<std::int64_t>(id));
    }
    return true;
}

} // namespace

std::int64_t rareBucket(std::string_view key, int bits) {
    // Keeps the top bits of the hash: 8 bits give rows 0 to 255. bits must be at least 1, as a
    // shift by 64 is undefined.
    return static_cast<std::int64_t>(fnv1a(key) >> (64 - bits));
}

int packedRowBits(std::int64_t entries) {
    const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(entries / 32, 1));
    // A million entries give 31250 rows, of bit width 15, so 32768 rows of about 30 entries.
    // Between the clamp's limits a row averages 16 to 32.
    return std::clamp(static_cast<int>(std::bit_width(rows)), 8, 30);
}

bool findRare(std::string_view row, std::string_view key, std::vector<std::int64_t>& ids) {
    std::size_t from = 0, to = 0;
    return findRare(row, key, ids, from, to);
}

bool findRare(std::string_view row, std::string_view key, std::vector<std::int64_t>& ids,
              std::size_t& from, std::size_t& to) {
    std::string_view k;
    for (std::size_t at = 0; at < row.size();) {
        from = at;
        // Other keys' lists are passed without being stored; only the matching entry is parsed
        // again with ids.
        if (!nextEntry(row, at, k, nullptr))
            break;
        if (k == key) {
            at = from;
            if (!nextEntry(row, at, k, &ids))
                break;
            to = at;
            return true;
        }
    }
    from = to = row.size();
    ids.clear();
    return false;
}

std::vector<RareList> decodeRare(std::string_view row) {
    std::vector<RareList> lists;
    std::string_view key;
    std::vector<std::int64_t> ids;
    // A damaged entry ends the loop, and the lists before it are kept.
    for (std::size_t at = 0; at < row.size() && nextEntry(row, at, key, &ids);)
        lists.push_back({std::string(key), ids});
    return lists;
}

void appendRare(std::string& row, std::string_view key, const std::vector<std::int64_t>& ids) {
    appendVarint(row, key.size());
    row += key;
    appendVarint(row, ids.size());
    std::int64_t previous = 0;
    for (const std::int64_t id : ids) {
        // Ids 5, 9, 20 are stored as 5, 4, 11; they must be ascending and not negative.
        appendVarint(row, static_cast<std::uint64_t>(id - previous));
        previous = id;
    }
}

} // namespace yuesheng::service
