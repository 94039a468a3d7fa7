#include "dump/track_names.h"

#include "dump/bit_columns.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include <sys/mman.h>

namespace yuesheng::service {

std::size_t TrackNames::find(std::string_view name) const {
    if (!m_numbered)
        throw std::logic_error("names not numbered looked up by name");
    const auto at = m_numbers.find(std::string(name));
    return at == m_numbers.end() ? 0 : at->second;
}

std::size_t TrackNames::add(std::string_view name, std::int64_t block) {
    if (m_settled)
        throw std::logic_error("names added once settled");
    // Offsets are kept in 32 bits.
    if (m_text.size() + name.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("too many names to keep");
    m_entries.push_back({block, static_cast<std::uint32_t>(m_text.size()),
                         static_cast<std::uint32_t>(name.size())});
    m_text.insert(m_text.end(), name.begin(), name.end());
    if (m_numbered)
        m_numbers.emplace(name, m_entries.size());
    m_entryAt = m_entries.data();
    m_textAt = m_text.data();
    m_size = m_entries.size();
    return m_size;
}

void TrackNames::setBlock(std::size_t k, std::int64_t block) {
    if (m_settled)
        throw std::logic_error("names changed once settled");
    m_entries[k - 1].block = block;
}

void TrackNames::Unmap::operator()(void* p) const {
    munmap(p, bytes);
}

void TrackNames::settle() {
    // 2 MiB: the huge pages of x86-64 and of most arm64 systems.
    constexpr std::size_t huge = 2 << 20;
    const std::size_t entries = m_entries.size() * sizeof(Entry), bytes = entries + m_text.size();
    if (m_settled || bytes < huge / 2)
        return; // a few pages as they are
    // Room to start at a huge page's bound.
    const std::size_t mapped = (bytes + huge - 1) / huge * huge + huge;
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
    std::memcpy(to, m_entries.data(), entries);
    std::memcpy(to + entries, m_text.data(), m_text.size());
    m_entryAt = reinterpret_cast<const Entry*>(to);
    m_textAt = to + entries;
    std::vector<Entry>().swap(m_entries);
    std::vector<char>().swap(m_text);
}

TrackNames TrackNames::numbered() const {
    TrackNames n;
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
    if (n > content.size())
        throw std::runtime_error("a damaged piece of names");
    std::vector<std::pair<std::int64_t, std::uint64_t>> heads(n);
    for (auto& [block, length] : heads) {
        block = unzigzag(varint());
        length = varint();
    }
    for (const auto& [block, length] : heads) {
        if (length > content.size() - at)
            throw std::runtime_error("a damaged piece of names");
        names.add(content.substr(at, length), block);
        at += length;
    }
    if (at != content.size())
        throw std::runtime_error("a damaged piece of names");
}

} // namespace yuesheng::service
