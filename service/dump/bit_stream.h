#pragma once
// Bits written and read from the low end of each byte, as the index's rows hold them
// (posting_codec.h, exact_buckets.h). Inline: their loops are the decoding's.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace yuesheng::service {

class BitWriter {
  public:
    explicit BitWriter(std::string& out) : m_out(out) {}
    // The last bits, in a byte of their own.
    void finish() {
        if (m_count > 0)
            m_out += static_cast<char>(m_buffer);
        m_buffer = 0;
        m_count = 0;
    }

    // n <= 32
    void put(std::uint64_t value, int n) {
        m_buffer |= (value & ((std::uint64_t{1} << n) - 1)) << m_count;
        m_count += n;
        while (m_count >= 8) {
            m_out += static_cast<char>(m_buffer & 0xff);
            m_buffer >>= 8;
            m_count -= 8;
        }
    }
    void zeros(std::uint64_t n) {
        for (; n >= 32; n -= 32)
            put(0, 32);
        put(0, static_cast<int>(n));
    }
    void wide(std::uint64_t value, int n) {
        for (; n > 32; n -= 32, value >>= 32)
            put(value, 32);
        put(value, n);
    }

  private:
    std::string& m_out;
    std::uint64_t m_buffer = 0;
    int m_count = 0;
};

class BitReader {
  public:
    BitReader(const unsigned char* at, const unsigned char* end) : m_at(at), m_end(end) {}

    // The count of zeros before the next one bit, which it passes; false past the end.
    bool unary(std::uint64_t& q) {
        q = 0;
        for (;;) {
            fill();
            if (m_count == 0)
                return false;
            if (m_buffer != 0) {
                const int zeros = std::countr_zero(m_buffer);
                if (zeros < m_count) {
                    q += static_cast<std::uint64_t>(zeros);
                    take(zeros + 1);
                    return true;
                }
            }
            q += static_cast<std::uint64_t>(m_count);
            take(m_count);
        }
    }
    // A code of fewer than `most` zeros, a one and k <= 62 bits, as (zeros, bits), when the
    // bits at hand hold all of it; else false, with nothing taken.
    bool quick(int k, int most, std::uint64_t& q, std::uint64_t& r) {
        fill();
        const int zeros = std::countr_zero(m_buffer);
        if (zeros >= most || zeros + 1 + k > m_count)
            return false;
        q = static_cast<std::uint64_t>(zeros);
        m_buffer = (m_buffer >> zeros) >> 1;
        r = m_buffer & ((std::uint64_t{1} << k) - 1);
        m_buffer >>= k;
        m_count -= zeros + 1 + k;
        return true;
    }
    // n <= 32 bits; false when fewer are left.
    bool bits(int n, std::uint64_t& v) {
        fill();
        if (m_count < n)
            return false;
        v = n == 0 ? 0 : m_buffer & ((std::uint64_t{1} << n) - 1);
        take(n);
        return true;
    }
    bool wide(int n, std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < n; shift += 32) {
            std::uint64_t part = 0;
            if (!bits(std::min(32, n - shift), part))
                return false;
            v |= part << shift;
        }
        return true;
    }

    /// The first byte none of whose bits were taken.
    const unsigned char* next() const { return m_at - (m_count >> 3); }

  private:
    void fill() {
        if (m_count >= 56)
            return;
        if (m_end - m_at >= 8) {
            // Eight bytes at once: those past the count come again at the next fill, where
            // they already are.
            std::uint64_t word = 0;
            std::memcpy(&word, m_at, 8);
            if constexpr (std::endian::native == std::endian::big)
                word = __builtin_bswap64(word);
            m_buffer |= word << m_count;
            m_at += (63 - m_count) >> 3;
            m_count |= 56;
            return;
        }
        while (m_count <= 56 && m_at < m_end) {
            m_buffer |= std::uint64_t(*m_at++) << m_count;
            m_count += 8;
        }
    }
    void take(int n) {
        m_buffer = n >= 64 ? 0 : m_buffer >> n;
        m_count -= n;
    }

    const unsigned char* m_at;
    const unsigned char* m_end;
    std::uint64_t m_buffer = 0;
    int m_count = 0;
};

} // namespace yuesheng::service
