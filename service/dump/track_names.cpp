/*
 * Keeps names back to back in one text, with an entry for each that tells its block, start and
 * length, and finds them by number or, when numbered, through a hash table. Numbers start at 1,
 * which leaves 0 free to mean both an empty slot and a name not found. Reads go through two
 * pointers, which add() sets anew after its vectors may have moved and settle() turns to a mapping
 * of its own, after which nothing can be added or changed. packNames and unpackNames carry a range
 * of names to bytes and back.
 */
#include "dump/track_names.h"

#include "dump/bit_columns.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include <sys/mman.h>

namespace yuesheng::service {

namespace {

// std::hash may differ from one library to another, so these values stay in memory; packNames
// writes none of them.
std::uint64_t hashOf(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

constexpr std::uint64_t numberBits = 0xffffffff;

} // namespace

std::size_t TrackNames::find(std::string_view name) const {
    if (!m_numbered)
        throw std::logic_error("names not numbered looked up by name");
    if (m_slots.empty())
        return 0;
    // The low bits pick the slot and the high half is compared, so names that meet in a slot are
    // mostly told apart without reading their text.
    const std::uint64_t hash = hashOf(name), high = hash >> 32, mask = m_slots.size() - 1;
    // Ends because at most half the slots are taken, so an empty one is met. The mask wraps the
    // walk: in 16 slots, 15 is followed by 0.
    for (std::uint64_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = m_slots[at];
        if (slot == 0)
            return 0;
        if (slot >> 32 == high && this->name(slot & numberBits) == name)
            return slot & numberBits;
    }
}

// Does not look for the name first: one added twice takes two slots, and find() answers the lower
// number.
void TrackNames::index(std::size_t k, std::uint64_t hash) {
    const std::uint64_t mask = m_slots.size() - 1;
    std::uint64_t at = hash & mask;
    while (m_slots[at])
        at = (at + 1) & mask;
    // k is at least 1 and fits 32 bits by the check in add(), so a taken slot is not 0 and the
    // halves do not mix.
    m_slots[at] = (hash >> 32) << 32 | k;
}

// slots has to be a power of two, for the mask, and at least twice the names kept.
void TrackNames::grow(std::size_t slots) {
    m_slots.assign(slots, 0);
    for (std::size_t k = 1; k <= m_size; ++k)
        index(k, hashOf(name(k)));
}

void TrackNames::reserve(std::size_t n) {
    m_entries.reserve(n);
    if (m_numbered && 2 * n > m_slots.size())
        grow(std::bit_ceil(std::max<std::size_t>(2 * n, 16)));
}

std::size_t TrackNames::add(std::string_view name, std::int64_t block) {
    if (m_settled)
        throw std::logic_error("names added once settled");
    // Offsets are kept in 32 bits.
    if (m_text.size() + name.size() > std::numeric_limits<std::uint32_t>::max() ||
        m_entries.size() >= numberBits)
        throw std::runtime_error("too many names to keep");
    // The start is the text's size before the name goes in, so the entry comes first.
    m_entries.push_back({block, static_cast<std::uint32_t>(m_text.size()),
                         static_cast<std::uint32_t>(name.size())});
    m_text.insert(m_text.end(), name.begin(), name.end());
    // Either vector may have moved, so views that name() gave before this add may no longer hold.
    m_entryAt = m_entries.data();
    m_textAt = m_text.data();
    m_size = m_entries.size();
    if (m_numbered) {
        // The ninth name in 16 slots makes 18 > 16, and the table grows to 32.
        if (2 * m_size > m_slots.size())
            grow(std::max<std::size_t>(2 * m_slots.size(), 16)); // indexes this one too
        else
            index(m_size, hashOf(name));
    }
    return m_size;
}

void TrackNames::setBlock(std::size_t k, std::int64_t block) {
    if (m_settled)
        throw std::logic_error("names changed once settled");
    m_entries[k - 1].block = block;
}

// munmap needs the length of the whole mapping, not just of the part in use.
void TrackNames::Unmap::operator()(void* p) const {
    munmap(p, bytes);
}

void TrackNames::settle() {
    // 2 MiB: the huge pages of x86-64 and of most arm64 systems.
    constexpr std::size_t huge = 2 << 20;
    // The early returns leave m_settled null, so names can still be added after them.
    const std::size_t entries = m_entries.size() * sizeof(Entry), bytes = entries + m_text.size();
    if (m_settled || bytes < huge / 2)
        return; // a few pages as they are
    // Room to start at a huge page's bound.
    const std::size_t mapped = (bytes + huge - 1) / huge * huge + huge;
    // For 3 MiB of names this maps 4 + 2 = 6 MiB: moving the start up to a bound costs less than 2
    // MiB, so at least 4 remain.
    void* const p =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return; // kept where they are
    m_settled = {p, Unmap{mapped}};
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t at = (base + huge - 1) / huge * huge;
    // Before the pages are first touched; without it (or refused), pages of 4 KiB.
    madvise(reinterpret_cast<void*>(at), (mapped - (at - base)) / huge * huge, MADV_HUGEPAGE);
    auto* const to = reinterpret_cast<char*>(at);
    // Entries first: the aligned start suits their 64-bit fields, while the text needs no
    // alignment.
    std::memcpy(to, m_entries.data(), entries);
    std::memcpy(to + entries, m_text.data(), m_text.size());
    m_entryAt = reinterpret_cast<const Entry*>(to);
    m_textAt = to + entries;
    // Swapped with empty vectors because clear() would keep the memory. This comes after the
    // copies and the new pointers.
    std::vector<Entry>().swap(m_entries);
    std::vector<char>().swap(m_text);
}

TrackNames TrackNames::numbered() const {
    TrackNames n;
    n.reserve(size());
    // Added in order, so each name keeps its number and blocks of tracks that tell it stay right.
    for (std::size_t k = 1; k <= size(); ++k)
        n.add(name(k), block(k));
    return n;
}

std::string packNames(const TrackNames& names, std::size_t from, std::size_t to) {
    std::string out;
    putVarint(out, to - from);
    for (std::size_t k = from; k < to; ++k) {
        putVarint(out, zigzag(names.block(k)));
        putVarint(out, names.name(k).size());
    }
    for (std::size_t k = from; k < to; ++k)
        out += names.name(k);
    return out;
}

void unpackNames(std::string_view content, TrackNames& names) {
    std::size_t at = 0;
    const auto varint = [&] {
        const auto [v, used] = leadingVarint(content.substr(at));
        at += used;
        return v;
    };
    const std::uint64_t n = varint();
    // A name takes at least two bytes of heads, so a larger count is damage, caught before it
    // sizes the vector.
    if (n > content.size())
        throw std::runtime_error("a damaged piece of names");
    std::vector<std::pair<std::int64_t, std::uint64_t>> heads(n);
    for (auto& [block, length] : heads) {
        block = unzigzag(varint());
        length = varint();
    }
    for (const auto& [block, length] : heads) {
        // Compared with what is left rather than added to at, which a huge length could overflow.
        // Names added before a throw stay in names.
        if (length > content.size() - at)
            throw std::runtime_error("a damaged piece of names");
        names.add(content.substr(at, length), block);
        at += length;
    }
    if (at != content.size())
        throw std::runtime_error("a damaged piece of names");
}

} // namespace yuesheng::service
