#include "dump/bit_columns.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace yuesheng::service {

namespace {

[[noreturn]] void damaged() {
    throw std::runtime_error("damaged packed numbers");
}

} // namespace

void putVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

std::pair<std::uint64_t, std::size_t> leadingVarint(std::string_view s) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < s.size() && i < 10; ++i) {
        const auto byte = static_cast<unsigned char>(s[i]);
        v |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80))
            return {v, i + 1};
    }
    damaged();
}

void BitWriter::put(std::uint64_t v, unsigned width) {
    for (unsigned done = 0; done < width;) {
        const unsigned room = 8 - m_fill, take = std::min(room, width - done);
        m_byte |= static_cast<unsigned>((v >> done) & ((1u << take) - 1)) << m_fill;
        m_fill += take;
        done += take;
        if (m_fill == 8)
            flush();
    }
}

void BitWriter::number(std::uint64_t v) {
    const auto width = static_cast<unsigned>(std::bit_width(v));
    put(width, 7);
    put(v, width);
}

void BitWriter::column(const std::vector<std::uint64_t>& values) {
    if (values.empty())
        return;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const std::uint64_t least = *low;
    const auto width = static_cast<unsigned>(std::bit_width(*high - least));
    number(least);
    put(width, 7);
    for (const std::uint64_t v : values)
        put(v - least, width);
}

void BitWriter::end() {
    if (m_fill)
        flush();
}

void BitWriter::flush() {
    m_out.push_back(static_cast<char>(m_byte));
    m_byte = 0;
    m_fill = 0;
}

std::uint64_t BitReader::get(unsigned width) {
    if (width > 64 || width > 8 * (m_s.size() - m_at) - m_used)
        damaged();
    if constexpr (std::endian::native == std::endian::little) {
        // Most at one load of 8 bytes.
        if (width + m_used <= 64 && m_s.size() - m_at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, m_s.data() + m_at, sizeof word);
            const std::uint64_t v =
                width == 64 ? word : (word >> m_used) & ((std::uint64_t{1} << width) - 1);
            const unsigned bits = m_used + width;
            m_at += bits / 8;
            m_used = bits % 8;
            return v;
        }
    }
    std::uint64_t v = 0;
    for (unsigned done = 0; done < width;) {
        const unsigned left = 8 - m_used, take = std::min(left, width - done);
        const auto byte = static_cast<unsigned char>(m_s[m_at]);
        v |= static_cast<std::uint64_t>((byte >> m_used) & ((1u << take) - 1)) << done;
        done += take;
        m_used += take;
        if (m_used == 8) {
            m_used = 0;
            ++m_at;
        }
    }
    return v;
}

std::uint64_t BitReader::number() {
    return get(static_cast<unsigned>(get(7)));
}

void BitReader::columnHead(std::size_t n, std::uint64_t& least, unsigned& width) {
    least = number();
    width = static_cast<unsigned>(get(7));
    if (width > 64 || n * width > 8 * (m_s.size() - m_at) - m_used)
        damaged();
}

} // namespace yuesheng::service
