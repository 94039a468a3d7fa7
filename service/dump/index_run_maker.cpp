#include "dump/index_run_maker.h"

#include "dump/lyrics_forms.h"

#include <algorithm>
#include <thread>

namespace yuesheng::service {

namespace fs = std::filesystem;
using namespace index_runs;

namespace {

// By key, then id: first spread in place by the key's first two bytes, then each such
// range sorted, in the cache.
void sortPairs(std::vector<RunMaker::Pair>& pairs) {
    constexpr int shift = 48;
    const auto range = [](const RunMaker::Pair& p) {
        return static_cast<std::size_t>(p.key.hi >> shift);
    };
    std::vector<std::size_t> ends(std::size_t{1} << (64 - shift), 0);
    for (const RunMaker::Pair& p : pairs)
        ++ends[range(p)];
    std::vector<std::size_t> next(ends.size());
    for (std::size_t r = 0, at = 0; r < ends.size(); ++r) {
        next[r] = at;
        at += ends[r];
        ends[r] = at;
    }
    // Each pair swapped into the range it belongs to until its place holds one of its own.
    for (std::size_t r = 0; r < ends.size(); ++r)
        for (std::size_t i = next[r]; i < ends[r]; i = next[r])
            for (;;) {
                const std::size_t home = range(pairs[i]);
                if (home == r) {
                    ++next[r];
                    break;
                }
                std::swap(pairs[i], pairs[next[home]++]);
            }
    for (std::size_t r = 0, from = 0; r < ends.size(); from = ends[r++])
        std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(from),
                  pairs.begin() + static_cast<std::ptrdiff_t>(ends[r]));
}

// The run's bytes of the pairs of each part from from[p] to to[p] (each part sorted): each
// key's ids together, ascending.
std::string encodeRun(const std::vector<RunMaker::Part>& parts,
                      const std::vector<std::size_t>& from, const std::vector<std::size_t>& to) {
    std::string out, deltas;
    std::vector<std::size_t> at = from;
    std::uint64_t n = 0;
    std::int64_t before = 0;
    GramKey key;
    const auto flush = [&] {
        if (n == 0)
            return;
        const std::string bytes = unpackKey(key);
        appendVarint(out, bytes.size());
        out += bytes;
        appendVarint(out, n);
        appendVarint(out, deltas.size());
        out += deltas;
        deltas.clear();
        n = 0;
        before = 0;
    };
    for (;;) {
        std::size_t least = parts.size();
        for (std::size_t p = 0; p < parts.size(); ++p)
            if (at[p] < to[p] &&
                (least == parts.size() || parts[p].grams[at[p]] < parts[least].grams[at[least]]))
                least = p;
        if (least == parts.size())
            break;
        const RunMaker::Pair& pair = parts[least].grams[at[least]++];
        if (n > 0 && pair.key != key)
            flush();
        key = pair.key;
        appendVarint(deltas, static_cast<std::uint64_t>(pair.id - before));
        before = pair.id;
        ++n;
    }
    flush();
    return out;
}

} // namespace

RunMaker::RunMaker(std::size_t threads) : m_parts(std::max<std::size_t>(threads, 1)) {}

void RunMaker::fold(const std::vector<TrackNames>& tracks) {
    const auto foldSlice = [&](Part& part, std::size_t from, std::size_t to) {
        std::vector<GramKey> grams;
        std::int64_t exact[2];
        for (std::size_t i = from; i < to; ++i) {
            if (!packedEntriesOf(tracks[i].name, tracks[i].artist, tracks[i].album, grams, exact))
                continue; // nothing to list it by
            for (const GramKey& key : grams)
                part.grams.push_back({key, tracks[i].id});
            for (const std::int64_t key : exact)
                part.exact.emplace_back(key, tracks[i].id);
        }
    };
    const std::size_t parts = m_parts.size();
    const std::size_t slice = (tracks.size() + parts - 1) / parts;
    std::vector<std::jthread> helpers;
    for (std::size_t p = 1; p < parts; ++p)
        helpers.emplace_back(foldSlice, std::ref(m_parts[p]), std::min(tracks.size(), p * slice),
                             std::min(tracks.size(), (p + 1) * slice));
    foldSlice(m_parts[0], 0, std::min(tracks.size(), slice));
}

void RunMaker::write(const fs::path& folder, const std::string& name) {
    {
        std::vector<std::jthread> sorters;
        for (Part& p : m_parts)
            sorters.emplace_back([&p] {
                sortPairs(p.grams);
                std::sort(p.exact.begin(), p.exact.end());
            });
    }
    {
        std::vector<std::pair<std::int64_t, std::int64_t>> exact;
        for (Part& p : m_parts) {
            exact.insert(exact.end(), p.exact.begin(), p.exact.end());
            p.exact.clear();
        }
        std::sort(exact.begin(), exact.end());
        exact.erase(std::unique(exact.begin(), exact.end()), exact.end());
        FileWriter out(folder / (name + ".exact"));
        out.varint(exact.size());
        std::int64_t before = 0;
        for (const auto& [key, id] : exact) {
            out.varint(static_cast<std::uint64_t>(key - before));
            out.varint(static_cast<std::uint64_t>(id));
            before = key;
        }
        out.commit();
    }
    // The parts merged by (key, id), in ranges of keys at once, each range on a thread.
    const std::size_t n = m_parts.size();
    std::vector<GramKey> splits;
    {
        const Part& most = *std::max_element(m_parts.begin(), m_parts.end(), [](auto& a, auto& b) {
            return a.grams.size() < b.grams.size();
        });
        for (std::size_t q = 1; q < n && !most.grams.empty(); ++q)
            splits.push_back(most.grams[q * most.grams.size() / n].key);
    }
    // Where each range begins in each part; the last: their ends.
    const auto startOf = [](const Part& p, const GramKey& key) {
        return static_cast<std::size_t>(
            std::lower_bound(p.grams.begin(), p.grams.end(), key,
                             [](const Pair& a, const GramKey& k) { return a.key < k; }) -
            p.grams.begin());
    };
    std::vector<std::vector<std::size_t>> bounds(splits.size() + 2);
    for (const Part& p : m_parts) {
        bounds.front().push_back(0);
        for (std::size_t r = 0; r < splits.size(); ++r)
            bounds[r + 1].push_back(startOf(p, splits[r]));
        bounds.back().push_back(p.grams.size());
    }
    std::vector<std::string> bytes(splits.size() + 1);
    {
        std::vector<std::jthread> encoders;
        for (std::size_t r = 0; r < bytes.size(); ++r)
            encoders.emplace_back(
                [&, r] { bytes[r] = encodeRun(m_parts, bounds[r], bounds[r + 1]); });
    }
    FileWriter out(folder / (name + ".run"));
    for (const std::string& b : bytes)
        out.bytes(b);
    out.commit();
    for (Part& p : m_parts)
        p.grams.clear();
}

} // namespace yuesheng::service
