#include "dump/rare_lists.h"

#include "dump/bit_stream.h"
#include "dump/posting_codec.h"
#include "store/index_file.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace yuesheng::service {

namespace {

constexpr auto maxId = std::uint64_t(std::numeric_limits<std::int64_t>::max());
// Forms below: that many bytes as they are; above: 1-3 characters of three bytes.
constexpr unsigned longForm = 12; // varint length, then the bytes
constexpr int packedBits = 48;
constexpr std::uint64_t packedMask = (std::uint64_t{1} << packedBits) - 1;
// A gap of this quotient or more (an id far past the span): that many zeros, a one and the
// gap in 63 bits, as the posting rows escape theirs.
constexpr std::uint64_t escapeQuotient = 48;

// A multiply and xor-shift hash, one to one on 48 bits: each step can be undone.
constexpr std::uint64_t mulA = 0x9E3779B97F4Bull, mulB = 0xC2B2AE3D27D5ull; // odd
constexpr std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd; // Newton: each round doubles the correct low bits
    for (int i = 0; i < 6; ++i)
        x *= 2 - odd * x;
    return x & packedMask;
}
static_assert((inverse(mulA) * mulA & packedMask) == 1 && (inverse(mulB) * mulB & packedMask) == 1);

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 24;
    x = x * mulA & packedMask;
    x ^= x >> 24;
    x = x * mulB & packedMask;
    return x ^ (x >> 24);
}

std::uint64_t unmix(std::uint64_t h) {
    h ^= h >> 24; // two shifts of 24 pass the 48 bits: its own inverse
    h = h * inverse(mulB) & packedMask;
    h ^= h >> 24;
    h = h * inverse(mulA) & packedMask;
    return h ^ (h >> 24);
}

bool threeByteCharacters(std::string_view key) {
    if (key.empty() || key.size() > 9 || key.size() % 3 != 0)
        return false;
    for (std::size_t i = 0; i < key.size(); i += 3) {
        const auto a = static_cast<unsigned char>(key[i]);
        const auto b = static_cast<unsigned char>(key[i + 1]);
        const auto c = static_cast<unsigned char>(key[i + 2]);
        if ((a & 0xf0) != 0xe0 || (b & 0xc0) != 0x80 || (c & 0xc0) != 0x80)
            return false;
    }
    return true;
}

// The characters' 16 bits each, the first highest.
std::uint64_t packedValue(std::string_view key) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < key.size(); i += 3)
        v = v << 16 | (static_cast<unsigned char>(key[i]) & 0x0fu) << 12 |
            (static_cast<unsigned char>(key[i + 1]) & 0x3fu) << 6 |
            (static_cast<unsigned char>(key[i + 2]) & 0x3fu);
    return v;
}

int storedBits(int bits) {
    return packedBits - bits;
}

// The Rice parameter of a list of n ids spread over span: about its gaps' mean.
int riceK(std::int64_t span, std::size_t n) {
    const auto mean = static_cast<std::uint64_t>(std::max<std::int64_t>(span, 1)) / (n + 1);
    return mean < 2 ? 0 : static_cast<int>(std::bit_width(mean)) - 1;
}

// A key in the form its entry holds it: the form, and either the bytes that follow the
// entry's first byte (less the length of the long form) or the hash's low bits.
struct StoredKey {
    unsigned form = longForm;
    std::string_view bytes;
    std::uint64_t low = 0;
};

StoredKey stored(std::string_view key, int bits) {
    StoredKey s;
    if (!threeByteCharacters(key)) {
        s.form = key.size() < longForm ? static_cast<unsigned>(key.size()) : longForm;
        s.bytes = key;
        return s;
    }
    s.form = longForm + static_cast<unsigned>(key.size() / 3);
    s.low = mix(packedValue(key)) & (packedMask >> bits);
    return s;
}

// False for characters no key of the form has (a damaged row).
bool unpacked(const StoredKey& s, std::int64_t bucket, int bits, std::string& key) {
    key.clear();
    if (s.form <= longForm) {
        key = s.bytes;
        return true;
    }
    const std::uint64_t v =
        unmix((static_cast<std::uint64_t>(bucket) << storedBits(bits) | s.low) & packedMask);
    const int characters = static_cast<int>(s.form - longForm);
    if (v >> (16 * characters) != 0)
        return false;
    for (int c = characters - 1; c >= 0; --c) {
        const auto ch = static_cast<unsigned>(v >> (16 * c) & 0xffff);
        key += static_cast<char>(0xe0 | ch >> 12);
        key += static_cast<char>(0x80 | (ch >> 6 & 0x3f));
        key += static_cast<char>(0x80 | (ch & 0x3f));
    }
    return true;
}

// One entry from at: its key as stored and, when ids is given, its list; false where the
// row ends or is cut off.
bool nextEntry(std::string_view row, std::size_t& at, const RareRows& form, StoredKey& key,
               std::vector<std::int64_t>* ids) {
    if (at >= row.size())
        return false;
    const auto head = static_cast<unsigned char>(row[at++]);
    const unsigned n = (head & 0x0fu) + 1;
    key.form = head >> 4;
    if (key.form <= longForm) {
        std::uint64_t length = key.form;
        if (key.form == longForm && !nextVarint(row, at, length))
            return false;
        if (length > row.size() - at)
            return false;
        key.bytes = row.substr(at, length);
        at += length;
        // A key not in the one form stored() gives it: a damaged row (else a lookup would
        // miss it).
        if (threeByteCharacters(key.bytes) || (key.form == longForm && length < longForm))
            return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(row.data());
    BitReader in(data + at, data + row.size());
    if (key.form > longForm && !in.wide(storedBits(form.bits), key.low))
        return false;
    if (ids)
        ids->clear();
    const int k = riceK(form.span, n);
    std::uint64_t next = 0; // the least the next id can be
    for (unsigned i = 0; i < n; ++i) {
        std::uint64_t q = 0, gap = 0;
        if (!in.unary(q) || q > escapeQuotient)
            return false;
        if (q == escapeQuotient) {
            if (!in.wide(63, gap))
                return false;
        } else if (q > maxId >> k || !in.wide(k, gap)) {
            return false;
        } else {
            gap |= q << k;
        }
        if (next > maxId || gap > maxId - next)
            return false; // past the greatest id: a damaged row
        const std::uint64_t id = next + gap;
        if (ids)
            ids->push_back(static_cast<std::int64_t>(id));
        next = id + 1;
    }
    at = static_cast<std::size_t>(in.next() - data);
    return true;
}

bool sameKey(const StoredKey& a, const StoredKey& b) {
    return a.form == b.form && (a.form > longForm ? a.low == b.low : a.bytes == b.bytes);
}

} // namespace

RareRows rareRowsIn(sqlite::Database& db, const std::string& schema) {
    const auto value = [&](std::string_view key) {
        return db.queryInt("SELECT value FROM " + schema + ".meta WHERE key = '" +
                           std::string(key) + "'");
    };
    const auto bits = value("rare_bits");
    const auto span = value("rare_span");
    if (!bits || !span || *span < 1)
        return {};
    return {static_cast<int>(*bits), *span};
}

std::uint64_t rareHash(std::string_view key) {
    return threeByteCharacters(key) ? mix(packedValue(key)) << (64 - packedBits) : fnv1a(key);
}

std::int64_t rareBucket(std::string_view key, int bits) {
    return bits == 0 ? 0 : static_cast<std::int64_t>(rareHash(key) >> (64 - bits));
}

int packedRowBits(std::int64_t entries) {
    const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(entries / 32, 1));
    // A million entries give 31250 rows, of bit width 15, so 32768 rows of about 30 entries.
    // Between the clamp's limits a row averages 16 to 32.
    return std::clamp(static_cast<int>(std::bit_width(rows)), 8, 30);
}

bool findRare(std::string_view row, std::string_view key, const RareRows& form,
              std::vector<std::int64_t>& ids) {
    std::size_t from = 0, to = 0;
    return findRare(row, key, form, ids, from, to);
}

bool findRare(std::string_view row, std::string_view key, const RareRows& form,
              std::vector<std::int64_t>& ids, std::size_t& from, std::size_t& to) {
    const StoredKey want = stored(key, form.bits);
    StoredKey k;
    for (std::size_t at = 0; at < row.size();) {
        from = at;
        if (!nextEntry(row, at, form, k, nullptr))
            break;
        if (sameKey(k, want)) {
            at = from;
            if (!nextEntry(row, at, form, k, &ids))
                break;
            to = at;
            return true;
        }
    }
    from = to = row.size();
    ids.clear();
    return false;
}

std::vector<RareList> decodeRare(std::string_view row, std::int64_t bucket, const RareRows& form) {
    std::vector<RareList> lists;
    StoredKey key;
    std::vector<std::int64_t> ids;
    std::string whole;
    for (std::size_t at = 0; at < row.size() && nextEntry(row, at, form, key, &ids) &&
                             unpacked(key, bucket, form.bits, whole);)
        lists.push_back({whole, ids});
    return lists;
}

void appendRare(std::string& row, std::string_view key, const std::vector<std::int64_t>& ids,
                const RareRows& form) {
    if (ids.empty() || ids.size() > rareTracks)
        throw std::invalid_argument("a rare list holds 1 to 16 ids");
    if (ids.front() < 0 || !std::is_sorted(ids.begin(), ids.end(), std::less_equal<>()))
        throw std::invalid_argument("a rare list's ids ascend from 0");
    const StoredKey s = stored(key, form.bits);
    row += static_cast<char>(s.form << 4 | static_cast<unsigned>(ids.size() - 1));
    if (s.form == longForm)
        appendVarint(row, s.bytes.size());
    if (s.form <= longForm)
        row += s.bytes;
    BitWriter bits(row);
    if (s.form > longForm)
        bits.wide(s.low, storedBits(form.bits));
    const int k = riceK(form.span, ids.size());
    std::uint64_t next = 0; // unsigned: past the greatest id there can be, for the last
    for (const std::int64_t id : ids) {
        const auto gap = static_cast<std::uint64_t>(id) - next;
        const bool escaped = gap >> k >= escapeQuotient;
        bits.zeros(escaped ? escapeQuotient : gap >> k);
        bits.put(1, 1);
        bits.wide(gap, escaped ? 63 : k);
        next = static_cast<std::uint64_t>(id) + 1;
    }
    bits.finish();
}

} // namespace yuesheng::service
