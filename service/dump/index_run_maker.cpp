/*
 * Turns batches of tracks into a run's two files. fold gives each thread a slice of the batch and
 * a Part of its own, so the threads share nothing they write and need no lock. write then sorts
 * the parts, each on a thread, merges their exact pairs into one file, and merges their grams in
 * separate key ranges, whose bytes are joined in key order. A Part goes through add, sort and
 * clear in that order, and after write the parts are empty for the next run.
 */
#include "dump/index_run_maker.h"

#include "dump/lyrics_forms.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace yuesheng::service {

namespace fs = std::filesystem;
using namespace index_runs;

namespace {

// Callers keep only the low bits as a slot number, and a multiplication carries bits upwards only,
// so the high half is folded onto the low one.
std::size_t hashOf(const GramKey& k) {
    const std::uint64_t h = (k.hi ^ (k.lo * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

// The run's bytes of the keys of each part from from[p] to to[p] (places in its sorted
// keys): each key's ids of all parts together, ascending.
std::string encodeRun(const std::vector<RunMaker::Part>& parts,
                      const std::vector<std::size_t>& from, const std::vector<std::size_t>& to) {
    std::string out, deltas;
    std::vector<std::size_t> at = from;
    std::vector<std::size_t> holding, next; // the parts that have the key, where in its ids
    for (;;) {
        const GramKey* key = nullptr;
        // The least key that any part still has in its range; a part whose place has reached its
        // end takes no further part.
        for (std::size_t p = 0; p < parts.size(); ++p)
            if (at[p] < to[p] && (!key || parts[p].sorted[at[p]] < *key))
                key = &parts[p].sorted[at[p]];
        if (!key)
            break;
        holding.clear();
        for (std::size_t p = 0; p < parts.size(); ++p)
            if (at[p] < to[p] && parts[p].sorted[at[p]] == *key)
                holding.push_back(p);
        deltas.clear();
        std::uint64_t n = 0;
        std::uint32_t before = 0;
        // Ids go out as distances from the one before, the first from 0: 5, 9, 12 become 5, 4, 3.
        // They must come in ascending, or the unsigned subtraction would wrap.
        const auto append = [&](std::uint32_t id) {
            appendVarint(deltas, id - before);
            before = id;
            ++n;
        };
        if (holding.size() == 1) {
            const RunMaker::Part& part = parts[holding[0]];
            const std::size_t r = at[holding[0]];
            for (std::size_t i = part.begins[r]; i < part.begins[r + 1]; ++i)
                append(part.ids[i]);
        } else {
            // The parts' ids merged: each part's are ascending.
            next.clear();
            for (const std::size_t p : holding)
                next.push_back(parts[p].begins[at[p]]);
            // One part's ids do not all come before another's, because every batch is sliced anew.
            // With batches of 20000 on 4 threads, part 0 gets the first 5000 tracks of each batch,
            // so its second slice follows part 3's first. The lists must therefore be merged and
            // cannot be laid end to end. `least` left at holding.size() means that all of them are
            // used up.
            for (;;) {
                std::size_t least = holding.size();
                for (std::size_t h = 0; h < holding.size(); ++h) {
                    const RunMaker::Part& part = parts[holding[h]];
                    if (next[h] < part.begins[at[holding[h]] + 1] &&
                        (least == holding.size() ||
                         part.ids[next[h]] < parts[holding[least]].ids[next[least]]))
                        least = h;
                }
                if (least == holding.size())
                    break;
                append(parts[holding[least]].ids[next[least]++]);
            }
        }
        const std::string bytes = unpackKey(*key);
        // A key's record is its length, its bytes, the number of ids, the byte length of the
        // deltas, and the deltas. The byte length lets RunCursor::skipIds pass over a list without
        // decoding it.
        appendVarint(out, bytes.size());
        out += bytes;
        appendVarint(out, n);
        appendVarint(out, deltas.size());
        out += deltas;
        for (const std::size_t p : holding)
            ++at[p];
    }
    return out;
}

} // namespace

// Grams must come each once, since a repeated one would add the same pair twice, and ids must not
// fall from call to call, since sort() keeps the order of the pairs. Room is made for all the
// grams as if each were new, before any slot is looked up, so the table does not move under the
// slots found below.
void RunMaker::Part::add(const std::vector<GramKey>& grams, std::uint32_t id) {
    if (2 * (keys.size() + grams.size()) > slots.size()) {
        // Half full at most: grown, the keys placed again.
        std::size_t size = std::max<std::size_t>(slots.size(), 1 << 12);
        while (2 * (keys.size() + grams.size()) > size)
            size *= 2;
        std::vector<Slot>(size).swap(slots);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            std::size_t s = hashOf(keys[k]) & (size - 1);
            while (slots[s].number)
                s = (s + 1) & (size - 1);
            // Stored as k + 1, so that 0 can mark an empty slot.
            slots[s] = {keys[k], static_cast<std::uint32_t>(k + 1)};
        }
    }
    const std::size_t mask = slots.size() - 1;
    // The track's slots asked for at once: the table is far larger than the caches, and
    // its misses wait together rather than one after another.
    hashes.clear();
    for (const GramKey& key : grams) {
        hashes.push_back(hashOf(key) & mask);
        __builtin_prefetch(&slots[hashes.back()]);
    }
    for (std::size_t g = 0; g < grams.size(); ++g) {
        const GramKey& key = grams[g];
        std::size_t s = hashes[g];
        // The probing ends because at least half of the slots are empty.
        while (slots[s].number && !(slots[s].key == key))
            s = (s + 1) & mask;
        if (!slots[s].number) {
            keys.push_back(key);
            slots[s] = {key, static_cast<std::uint32_t>(keys.size())};
        }
        // The third key met has number 3 and index 2, so with id 7 its pair is 2 << 32 | 7.
        pairs.push_back(std::uint64_t{slots[s].number - 1} << 32 | id);
    }
}

// A counting sort: only the distinct keys are compared, never the pairs. Take keys b, a and pairs
// (b,1), (a,1), (b,2): the counts are 2 and 1, sorted is a, b, begins is 0, 1, 3, and ids is 1, 1,
// 2.
void RunMaker::Part::sort() {
    std::vector<std::uint32_t> order(keys.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = static_cast<std::uint32_t>(k);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    // Each key's place among the sorted, then where its ids go: counted, then each pair
    // put there in the order folded, which keeps a key's ids ascending.
    std::vector<std::size_t> place(keys.size() + 1, 0);
    for (const std::uint64_t pair : pairs)
        ++place[pair >> 32];
    sorted.resize(keys.size());
    begins.assign(keys.size() + 1, 0);
    for (std::size_t r = 0; r < order.size(); ++r) {
        sorted[r] = keys[order[r]];
        begins[r + 1] = begins[r] + place[order[r]];
    }
    // From here place holds, for each key by its old number, where its next id is to be written.
    for (std::size_t r = 0; r < order.size(); ++r)
        place[order[r]] = begins[r];
    ids.resize(pairs.size());
    for (const std::uint64_t pair : pairs)
        ids[place[pair >> 32]++] = static_cast<std::uint32_t>(pair);
    // The swap gives the memory back, which clear() would keep, before the run is encoded.
    std::vector<std::uint64_t>().swap(pairs);
}

// exact is not touched here: write() empties it as it gathers the pairs.
void RunMaker::Part::clear() {
    keys.clear();
    slots.clear();
    pairs.clear();
    sorted.clear();
    begins.clear();
    ids.clear();
}

// At least one part, since fold divides by their number and uses part 0 for its own thread.
RunMaker::RunMaker(std::size_t threads) : m_parts(std::max<std::size_t>(threads, 1)) {}

void RunMaker::fold(const std::vector<NamedTrack>& tracks) {
    // An id has to fit the low 32 bits of a pair. The whole batch is checked before a thread
    // starts, so a refused batch leaves the parts as they were.
    for (const NamedTrack& t : tracks)
        if (t.id < 0 || t.id > std::int64_t{UINT32_MAX})
            throw std::runtime_error("a track id past what the index build takes: " +
                                     std::to_string(t.id));
    const auto foldSlice = [&](Part& part, std::size_t from, std::size_t to) {
        std::vector<GramKey> grams;
        std::int64_t exact[2];
        for (std::size_t i = from; i < to; ++i) {
            if (!packedEntriesOf(tracks[i].name, tracks[i].artist, tracks[i].album, grams, exact))
                continue; // nothing to list it by
            const auto id = static_cast<std::uint32_t>(tracks[i].id);
            part.add(grams, id);
            for (const std::int64_t key : exact)
                part.exact.emplace_back(key, tracks[i].id);
        }
    };
    const std::size_t parts = m_parts.size();
    // Rounded up, so that the slices cover the batch: 5 tracks on 4 parts give slices of 2, 2, 1
    // and 0, the min calls keeping the last ones within the batch.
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
                p.sort();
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
    // The parts merged by key, in ranges of keys at once, each range on a thread: the
    // ranges cut where the part with the most ids has as many in each.
    const std::size_t n = m_parts.size();
    std::vector<GramKey> splits;
    {
        const Part& most = *std::max_element(m_parts.begin(), m_parts.end(), [](auto& a, auto& b) {
            return a.ids.size() < b.ids.size();
        });
        // n ranges need n - 1 splits; with no ids at all there is a single range.
        for (std::size_t q = 1; q < n && !most.ids.empty(); ++q) {
            const std::size_t at = q * most.ids.size() / n;
            // The key whose ids include place `at`. With begins 0, 1, 3, 8 and n = 2, `at` is 4,
            // the first begin above it is at index 3, and the split is the key at index 2. A key
            // with very many ids may be chosen twice, which only makes an empty range.
            const auto r = std::upper_bound(most.begins.begin(), most.begins.end(), at) -
                           most.begins.begin() - 1;
            splits.push_back(most.sorted[static_cast<std::size_t>(r)]);
        }
    }
    // Where each range begins in each part's sorted keys; the last: their ends.
    const auto startOf = [](const Part& p, const GramKey& key) {
        return static_cast<std::size_t>(std::lower_bound(p.sorted.begin(), p.sorted.end(), key) -
                                        p.sorted.begin());
    };
    // Indexed by range, then by part. Every part is cut at the same keys, so a key falls whole
    // into one range and is written once.
    std::vector<std::vector<std::size_t>> bounds(splits.size() + 2);
    for (const Part& p : m_parts) {
        bounds.front().push_back(0);
        for (std::size_t r = 0; r < splits.size(); ++r)
            bounds[r + 1].push_back(startOf(p, splits[r]));
        bounds.back().push_back(p.sorted.size());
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
        p.clear();
}

} // namespace yuesheng::service
