#pragma once
// Numbers as the compact store packs them (track_pack.h, track_names.h): LEB128 varints,
// and columns of numbers in bits, the lowest bit first. A column is coded in whichever of
// four forms is the shortest for it, told in 2 bits, then the column's least value (a
// number: a width in 7 bits, then as many bits), and each value less the least:
//   0 fixed: a width in 7 bits, and each value in that many bits;
//   1 Rice: k in 7 bits, and each value v as v >> k zeros, a one, and its k low bits
//     (small numbers of one spread, a few larger ones, which would widen a fixed one);
//   2 table: the count of its distinct values (tableMost at most) less one (a number), a width in 7
//   bits and
//     in as many those values but the least, ascending, and each value as its place among
//     them in the bits of that count (a column of few values, such as flags);
//   3 gamma: k in 7 bits, and each value v as x = (v >> k) + 1 in Elias gamma (a zero for
//     each bit of x but its top one, a one, x's bits below the top one) and v's k low bits
//     (small numbers with a long tail of large ones, each costing twice its width).
// std::runtime_error for what is damaged.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yuesheng::service {

/// The most distinct values a column in the table code has.
inline constexpr std::size_t tableMost = 16;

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
    std::uint64_t get(unsigned width) {
        if constexpr (std::endian::native == std::endian::little) {
            // Most at one load of 8 bytes, which hold 57 bits past any bit of the first.
            if (width < 57 && m_s.size() - m_at >= 8) {
                std::uint64_t word;
                std::memcpy(&word, m_s.data() + m_at, sizeof word);
                const unsigned bits = m_used + width;
                const std::uint64_t v = (word >> m_used) & ((std::uint64_t{1} << width) - 1);
                m_at += bits / 8;
                m_used = bits % 8;
                return v;
            }
        }
        return slowGet(width);
    }
    std::uint64_t number();
    /// A column of n into out (nothing read when n is 0).
    template <class T> void column(std::size_t n, T* out) {
        if (n == 0)
            return;
        const unsigned form = static_cast<unsigned>(get(2));
        const std::uint64_t least = number();
        if (form == 1) {
            const unsigned k = widthFor(0);
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<T>(rice(k) + least);
            return;
        }
        if (form == 3) {
            const unsigned k = widthFor(0);
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<T>(gamma(k) + least);
            return;
        }
        if (form == 2) {
            table(n, least);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t place = get(m_tableWidth);
                if (place >= m_tableSize)
                    damaged();
                out[i] = static_cast<T>(m_table[place]);
            }
            return;
        }

        const unsigned width = widthFor(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<T>(get(width) + least);
    }

  private:
    [[noreturn]] static void damaged();
    // A width in 7 bits, which n values of it must have room for.
    unsigned widthFor(std::size_t n);
    std::uint64_t rice(unsigned k);
    std::uint64_t gamma(unsigned k);
    // The zeros before the next one, which it passes.
    std::uint64_t unary();
    // Reads a table column's values (plus least) into m_table, and the width of a place.
    void table(std::size_t n, std::uint64_t least);
    std::uint64_t slowGet(unsigned width);
    std::array<std::uint64_t, tableMost> m_table{};
    std::size_t m_tableSize = 0;
    unsigned m_tableWidth = 0;
    std::string_view m_s;
    std::size_t m_at = 0;
    unsigned m_used = 0; // bits of m_s[m_at] read
};

} // namespace yuesheng::service
