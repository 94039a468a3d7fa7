#include "dump/track_names.h"

#include "dump/bit_columns.h"

#include <limits>
#include <stdexcept>

namespace yuesheng::service {

std::size_t TrackNames::find(std::string_view name) const {
    if (!m_numbered)
        throw std::logic_error("names not numbered looked up by name");
    const auto at = m_numbers.find(std::string(name));
    return at == m_numbers.end() ? 0 : at->second;
}

std::size_t TrackNames::add(std::string_view name, std::int64_t block) {
    // Offsets are kept in 32 bits.
    if (m_text.size() + name.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("too many names to keep");
    m_entries.push_back({block, static_cast<std::uint32_t>(m_text.size()),
                         static_cast<std::uint32_t>(name.size())});
    m_text += name;
    if (m_numbered)
        m_numbers.emplace(name, m_entries.size());
    return m_entries.size();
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
