/*
 * Packs columns of whole numbers into a string of bits and reads them back. The writer takes the
 * least value off a column, works out what each of four codings would cost, and writes the
 * cheapest; the reader's column template takes the form and the least, then calls the decoders
 * here. Nothing in the bits marks where a column starts or how many values it has, so reads must
 * follow the order and the counts of the writes. Both sides keep a place within a byte between
 * calls, and the reader throws when the data runs out.
 */
#include "dump/bit_columns.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace yuesheng::service {

namespace {

[[noreturn]] void damaged() {
    throw std::runtime_error("damaged packed numbers");
}

// These values are the 2 bits at a column's start, and BitReader::column tests for them as plain
// numbers, so both change together or not at all.
enum ColumnForm : std::uint64_t { Fixed = 0, Rice = 1, Table = 2, Gamma = 3 };

// As a cost it loses each comparison in column(), which rules a form out.
constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

unsigned widthOf(std::uint64_t v) {
    return static_cast<unsigned>(std::bit_width(v));
}

// The bits of a column of spreads (values less the least) in Rice of k, or never when a
// quotient is too long to be worth counting.
std::uint64_t riceBits(const std::vector<std::uint64_t>& spreads, unsigned k) {
    // The 7 bits of k. The form and the least cost the same in all four forms, so no count
    // includes them.
    std::uint64_t bits = 7;
    for (const std::uint64_t d : spreads) {
        const std::uint64_t q = d >> k;
        if (q > (1u << 20))
            return never;
        bits += q + 1 + k;
    }
    return bits;
}

// The same in Elias gamma of (v >> k) + 1 and k low bits: a few large values cost twice
// their width, not their size.
std::uint64_t gammaBits(const std::vector<std::uint64_t>& spreads, unsigned k) {
    std::uint64_t bits = 7;
    for (const std::uint64_t d : spreads) {
        if ((d >> k) == never)
            return never; // (v >> k) + 1 past 64 bits
        // An x of w bits takes w - 1 zeros, a one and w - 1 low bits. For d = 9 and k = 1, x is 5,
        // so 5 bits and 1 more.
        bits += 2 * widthOf((d >> k) + 1) - 1 + k;
    }
    return bits;
}

} // namespace

void BitReader::damaged() {
    ::yuesheng::service::damaged();
}

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes AC 02.
void putVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

std::pair<std::uint64_t, std::size_t> leadingVarint(std::string_view s) {
    std::uint64_t v = 0;
    // Ten bytes of 7 bits hold any 64-bit value. A longer run, or a string that ends inside one,
    // throws.
    for (std::size_t i = 0; i < s.size() && i < 10; ++i) {
        const auto byte = static_cast<unsigned char>(s[i]);
        v |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80))
            return {v, i + 1};
    }
    damaged();
}

// Fills the current byte from its low end and goes on in the next: 5 bits with 6 already filled go
// as 2 and 3. Bits of v above width are dropped, which column() relies on to write only the low
// part of a value.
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
    const std::uint64_t least = *std::min_element(values.begin(), values.end());
    std::vector<std::uint64_t> spreads(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        spreads[i] = values[i] - least;
    // 1000, 1003, 1001 have spreads 0, 3, 1 and so a width of 2. When all values are equal the
    // width is 0, the loop over k does not run, and the fixed form wins with no bits per value.
    const unsigned width = widthOf(*std::max_element(spreads.begin(), spreads.end()));
    const std::uint64_t fixed = 7 + spreads.size() * width;
    // Each k below the fixed width, for Rice and for gamma.
    std::uint64_t rice = never, gamma = never;
    unsigned bestK = 0, gammaK = 0;
    for (unsigned k = 0; k < std::min(width, 64u); ++k) {
        if (const std::uint64_t b = riceBits(spreads, k); b < rice) {
            rice = b;
            bestK = k;
        }
        if (const std::uint64_t b = gammaBits(spreads, k); b < gamma) {
            gamma = b;
            gammaK = k;
        }
    }
    std::vector<std::uint64_t> distinct = spreads;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const unsigned placeWidth = widthOf(distinct.size() - 1);
    const std::uint64_t table = distinct.size() > tableMost ? never
                                                            : 7 + widthOf(distinct.size() - 1) + 7 +
                                                                  (distinct.size() - 1) * width +
                                                                  spreads.size() * placeWidth;
    // Ties between gamma and fixed or Rice go to the latter. If the table beats gamma here, it
    // beats the longer Rice below too.
    if (gamma < fixed && gamma < rice && gamma <= table) {
        put(Gamma, 2);
        number(least);
        put(gammaK, 7);
        for (const std::uint64_t d : spreads) {
            const std::uint64_t x = (d >> gammaK) + 1;
            const unsigned w = widthOf(x);
            put(0, w - 1);
            put(1, 1); // x's top bit, which ends the zeros
            put(x, w - 1);
            put(d, gammaK);
        }
        return;
    }
    if (rice < fixed && rice <= table) {
        put(Rice, 2);
        number(least);
        put(bestK, 7);
        for (const std::uint64_t d : spreads) {
            for (std::uint64_t q = d >> bestK; q > 0;) {
                // put takes at most 64 bits at a time, so a longer run of zeros goes in pieces.
                const auto run = static_cast<unsigned>(std::min<std::uint64_t>(q, 64));
                put(0, run);
                q -= run;
            }
            put(1, 1);
            put(d, bestK);
        }
        return;
    }
    if (table < fixed) {
        put(Table, 2);
        number(least);
        number(distinct.size() - 1);
        put(width, 7);
        for (std::size_t j = 1; j < distinct.size(); ++j) // the first is 0: the least
            put(distinct[j], width);
        for (const std::uint64_t d : spreads)
            put(static_cast<std::uint64_t>(std::lower_bound(distinct.begin(), distinct.end(), d) -
                                           distinct.begin()),
                placeWidth);
        return;
    }
    put(Fixed, 2);
    number(least);
    put(width, 7);
    for (const std::uint64_t d : spreads)
        put(d, width);
}

// Needed after the last put, or up to 7 bits stay unwritten. The unused high bits of the last byte
// are zero.
void BitWriter::end() {
    if (m_fill)
        flush();
}

void BitWriter::flush() {
    m_out.push_back(static_cast<char>(m_byte));
    m_byte = 0;
    m_fill = 0;
}

std::uint64_t BitReader::slowGet(unsigned width) {
    // Checked before anything is loaded, so the reads below stay within the string.
    if (width > 64 || width > 8 * (m_s.size() - m_at) - m_used)
        damaged();
    if constexpr (std::endian::native == std::endian::little) {
        if (width + m_used <= 64 && m_s.size() - m_at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, m_s.data() + m_at, sizeof word);
            // Shifting by 64 is undefined, so a full word is taken whole; the test above lets that
            // through only when m_used is 0.
            const std::uint64_t v =
                width == 64 ? word : (word >> m_used) & ((std::uint64_t{1} << width) - 1);
            const unsigned bits = m_used + width;
            m_at += bits / 8;
            m_used = bits % 8;
            return v;
        }
    }
    // For the last few bytes, or a value that spans nine, such as 60 bits from bit 5.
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

unsigned BitReader::widthFor(std::size_t n) {
    const auto width = static_cast<unsigned>(get(7));
    // Testing the room for all n values here stops a damaged width before the caller's loop. Rice
    // and gamma pass 0, as their field is k and their values vary in length.
    if (width > 64 || n * width > 8 * (m_s.size() - m_at) - m_used)
        damaged();
    return width;
}

std::uint64_t BitReader::rice(unsigned k) {
    if (k > 63)
        damaged();
    return unary() << k | get(k);
}

// Undoes the writer's steps: two zeros, a one and the bits of 1 give x = 5, less one is 4, and
// with k = 1 and a low bit of 1 the value is 9.
std::uint64_t BitReader::gamma(unsigned k) {
    const std::uint64_t zeros = unary();
    if (k > 63 || zeros > 63)
        damaged();
    const std::uint64_t x = (std::uint64_t{1} << zeros | get(static_cast<unsigned>(zeros))) - 1;
    return x << k | get(k);
}

std::uint64_t BitReader::unary() {
    if constexpr (std::endian::native == std::endian::little) {
        if (m_s.size() - m_at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, m_s.data() + m_at, sizeof word);
            // With no one bit left in the word nothing is taken, and the loop below counts from
            // the same place.
            if (const std::uint64_t rest = word >> m_used) {
                const auto zeros = static_cast<unsigned>(std::countr_zero(rest));
                const unsigned bits = m_used + zeros + 1;
                m_at += bits / 8;
                m_used = bits % 8;
                return zeros;
            }
        }
    }
    std::uint64_t q = 0;
    for (;;) {
        if (m_at >= m_s.size())
            damaged();
        const unsigned byte = static_cast<unsigned char>(m_s[m_at]) >> m_used;
        if (byte) {
            const auto zeros = static_cast<unsigned>(std::countr_zero(byte));
            q += zeros;
            m_used += zeros + 1;
            if (m_used == 8) {
                m_used = 0;
                ++m_at;
            }
            break;
        }
        // The rest of this byte is all zeros; a run that reaches the end of the data without a one
        // throws above.
        q += 8 - m_used;
        m_used = 0;
        ++m_at;
    }
    return q;
}

void BitReader::table(std::size_t n, std::uint64_t least) {
    const std::uint64_t more = number();
    // The bound by tableMost also keeps the loop below inside m_table.
    if (more >= n || more >= tableMost)
        damaged(); // no more distinct values than the column has
    const unsigned width = widthFor(more);
    m_tableSize = static_cast<std::size_t>(more) + 1;
    m_table[0] = least;
    for (std::size_t j = 1; j <= more; ++j)
        m_table[j] = get(width) + least;
    // Worked out as the writer does, not stored. Five values take 3 bits, which can also say 5 to
    // 7, so column() checks each place against m_tableSize.
    m_tableWidth = widthOf(more);
    if (n * m_tableWidth > 8 * (m_s.size() - m_at) - m_used)
        damaged();
}

} // namespace yuesheng::service
