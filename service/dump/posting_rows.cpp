/*
 * Turns a posting row into ids, from a copy decoded earlier or by decoding it and keeping the
 * result. The row's hash picks a part, whose lock covers just the cache lookup and the later put;
 * decoding and copying run outside it. Kept rows are const, so threads share them by pointer.
 */
#include "dump/posting_rows.h"

#include "dump/posting_codec.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace yuesheng::service {

PostingRows::PostingRows(std::size_t budgetBytes) {
    for (std::size_t i = 0; i < parts; ++i)
        m_parts.push_back(std::make_unique<Part>(budgetBytes / parts));
}

void PostingRows::decode(std::string_view row, std::vector<std::int64_t>& ids) {
    const std::size_t hash = std::hash<std::string_view>{}(row);
    Part& part = *m_parts[hash % parts];
    std::shared_ptr<const Row> kept;
    {
        std::lock_guard lock(part.mutex);
        if (const auto* hit = part.cache.find(hash))
            kept = *hit;
    }
    // The shared pointer keeps the row alive even if the cache drops it meanwhile. Another row of
    // equal hash fails the byte comparison and is decoded afresh.
    if (kept && kept->bytes == row) {
        if (kept->gaps.empty()) {
            ids.assign(kept->ids.begin(), kept->ids.end());
            return;
        }
        ids.resize(kept->gaps.size() + 1);
        std::int64_t id = kept->first;
        ids[0] = id;
        for (std::size_t i = 0; i < kept->gaps.size(); ++i)
            ids[i + 1] = id += kept->gaps[i];
        return;
    }
    decodeInto(row, ids);
    // Ids outside 32 bits still reach the caller, but are not kept.
    if (ids.empty() || ids.back() > std::numeric_limits<std::uint32_t>::max() || ids.front() < 0)
        return;
    auto made = std::make_shared<Row>();
    made->bytes.assign(row);
    made->first = static_cast<std::uint32_t>(ids.front());
    // A single id has no gap, and empty gaps mean "read ids", so it is stored there.
    bool narrow = ids.size() > 1;
    // Ids 5, 9, 70000 have gaps 4 and 69991; the second exceeds 65535, so the ids are kept whole.
    for (std::size_t i = 1; narrow && i < ids.size(); ++i)
        narrow = ids[i] - ids[i - 1] <= std::numeric_limits<std::uint16_t>::max();
    if (narrow) {
        made->gaps.resize(ids.size() - 1);
        for (std::size_t i = 1; i < ids.size(); ++i)
            made->gaps[i - 1] = static_cast<std::uint16_t>(ids[i] - ids[i - 1]);
    } else {
        made->ids.assign(ids.begin(), ids.end());
    }
    // Beside the bytes and ids: the entry's nodes and the heap's bookkeeping.
    const std::size_t cost = made->bytes.capacity() +
                             made->gaps.capacity() * sizeof(std::uint16_t) +
                             made->ids.capacity() * sizeof(std::uint32_t) + sizeof(Row) + 160;
    std::lock_guard lock(part.mutex);
    part.cache.put(hash, std::move(made), cost);
}

} // namespace yuesheng::service
