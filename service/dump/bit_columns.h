#pragma once
// Numbers as the compact store packs them (track_pack.h, track_names.h): LEB128 varints,
// and columns of numbers in bits, the lowest bit first: a column's least value (a width in
// 7 bits, then as many bits), a width in 7 bits, and each value less the least in that many
// bits, so that a column of like numbers costs the bits of their spread alone.
// std::runtime_error for what is damaged.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yuesheng::service {

void putVarint(std::string& out, std::uint64_t v);
/// The varint that begins s, and how many bytes it takes.
std::pair<std::uint64_t, std::size_t> leadingVarint(std::string_view s);

inline std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

inline std::int64_t unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

class BitWriter {
  public:
    explicit BitWriter(std::string& out) : m_out(out) {}
    void put(std::uint64_t v, unsigned width);
    /// A number of any size: its width in 7 bits, then its bits.
    void number(std::uint64_t v);
    /// A column (none at all when values is empty).
    void column(const std::vector<std::uint64_t>& values);
    /// Fills the last byte.
    void end();

  private:
    void flush();
    std::string& m_out;
    unsigned m_byte = 0, m_fill = 0;
};

class BitReader {
  public:
    explicit BitReader(std::string_view s) : m_s(s) {}
    std::uint64_t get(unsigned width);
    std::uint64_t number();
    /// A column of n into out (nothing read when n is 0).
    template <class T> void column(std::size_t n, T* out) {
        if (n == 0)
            return;
        std::uint64_t least;
        unsigned width;
        columnHead(n, least, width);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<T>(get(width) + least);
    }

  private:
    void columnHead(std::size_t n, std::uint64_t& least, unsigned& width);
    std::string_view m_s;
    std::size_t m_at = 0;
    unsigned m_used = 0; // bits of m_s[m_at] read
};

} // namespace yuesheng::service
