/*
 * Turns ascending id lists into compact rows and back, and hex tokens into byte keys. encodeIds
 * writes the count, the first id and the Rice parameter, then the gaps as bits; decodeInto reads
 * them in the same order and stops quietly at the first part that makes no sense. gapBits and
 * rowBytes tell the size of such a row without building it, so they must change whenever encodeIds
 * does.
 */
#include "dump/posting_codec.h"

#include "dump/bit_stream.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace yuesheng::service {

namespace {

// Bounds what one outlying gap costs in unary. Writer, reader and size estimate share it, and rows
// already stored can be read only with the value they were written with.
constexpr std::uint64_t escapeQuotient = 48;

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// Seven bits a byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. Bytes past the 64th bit are
// consumed but add nothing, so an overlong varint cannot shift out of range. On false, v holds
// only a part.
bool nextVarint(std::string_view bytes, std::size_t& at, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; at < bytes.size(); shift += 7) {
        const auto b = static_cast<unsigned char>(bytes[at++]);
        if (shift < 64)
            v |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}

std::size_t varintSize(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7)
        ++n;
    return n;
}

int riceParameter(double meanGap) {
    // The median of a geometric gap, about ln 2 of its mean.
    const double m = meanGap * 0.69;
    // A mean gap of 100 gives m = 69, seven bits wide, so k = 6.
    return m < 2
               ? 0
               : std::min(62, static_cast<int>(std::bit_width(static_cast<std::uint64_t>(m))) - 1);
}

// A gap of 10 with k = 2 has quotient 9 >> 2 = 2 and costs 2 + 1 + 2 = 5 bits. Gaps start at 1; a
// gap of 0 would wrap.
std::uint64_t gapBits(std::uint64_t gap, int k) {
    const std::uint64_t q = (gap - 1) >> k;
    return q < escapeQuotient ? q + 1 + static_cast<std::uint64_t>(k) : escapeQuotient + 1 + 64;
}

std::size_t rowBytes(std::size_t n, std::int64_t first, std::uint64_t bits) {
    return varintSize(n) + varintSize(static_cast<std::uint64_t>(first)) + 1 + (bits + 7) / 8;
}

std::string encodeIds(const std::vector<std::int64_t>& ascending, int k) {
    std::string out;
    appendVarint(out, ascending.size());
    // An empty list is the zero count alone, which decodeInto reads as no ids.
    if (ascending.empty())
        return out;
    if (k < 0)
        k = ascending.size() < 2
                ? 0
                : riceParameter(static_cast<double>(ascending.back() - ascending.front()) /
                                static_cast<double>(ascending.size() - 1));
    appendVarint(out, static_cast<std::uint64_t>(ascending.front()));
    out += static_cast<char>(k);
    BitWriter bits(out);
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        // Ids must strictly ascend: a duplicate would wrap d to a huge value, at which decodeInto
        // stops. For ids 5, 9, 20 the mean gap of 7.5 gives k = 2, and the second gap, d = 10, is
        // written as quotient 2 and remainder 2.
        const std::uint64_t d = static_cast<std::uint64_t>(ascending[i] - ascending[i - 1]) - 1;
        const std::uint64_t q = d >> k;
        if (q < escapeQuotient) {
            bits.zeros(q);
            bits.put(1, 1);
            bits.wide(d, k);
        } else {
            bits.zeros(escapeQuotient);
            bits.put(1, 1);
            bits.wide(d, 64);
        }
    }
    bits.finish();
    return out;
}

void decodeInto(std::string_view bytes, std::vector<std::int64_t>& ids) {
    ids.clear();
    std::size_t at = 0;
    std::uint64_t n = 0, first = 0;
    if (!nextVarint(bytes, at, n) || n == 0 || !nextVarint(bytes, at, first) ||
        at >= bytes.size() || first > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return;
    const int k = static_cast<unsigned char>(bytes[at++]);
    if (k > 62)
        return;
    // No more ids than bits, whatever n says.
    ids.reserve(std::min<std::uint64_t>(n, (bytes.size() - at) * 8 + 1));
    std::uint64_t id = first;
    ids.push_back(static_cast<std::int64_t>(id));
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    BitReader in(data + at, data + bytes.size());
    for (std::uint64_t i = 1; i < n; ++i) {
        std::uint64_t q = 0, d = 0;
        if (in.quick(k, static_cast<int>(escapeQuotient), q, d)) {
            d |= q << k;
        } else if (!in.unary(q)) {
            return;
        } else if (q < escapeQuotient) {
            if (!in.wide(k, d))
                return;
            d |= q << k;
        } else if (q > escapeQuotient || !in.wide(64, d)) {
            return;
        }
        // Compared by subtraction, since id + d + 1 could itself overflow.
        if (d >= std::uint64_t(std::numeric_limits<std::int64_t>::max()) - id)
            return; // past the greatest id: a damaged row
        id += d + 1;
        ids.push_back(static_cast<std::int64_t>(id));
    }
}

std::vector<std::int64_t> decodeIds(std::string_view bytes) {
    std::vector<std::int64_t> ids;
    decodeInto(bytes, ids);
    return ids;
}

// Falls back to the whole text at the first bad digit, never to a half-converted key; upper-case
// hex counts as bad too.
std::string tokenKey(std::string_view hexToken) {
    if (hexToken.size() % 2 != 0)
        return std::string(hexToken);
    std::string key;
    key.reserve(hexToken.size() / 2);
    for (std::size_t i = 0; i < hexToken.size(); i += 2) {
        const int hi = hexDigit(hexToken[i]), lo = hexDigit(hexToken[i + 1]);
        if (hi < 0 || lo < 0)
            return std::string(hexToken);
        key += static_cast<char>(hi * 16 + lo);
    }
    return key;
}

} // namespace yuesheng::service
