#include "dump/rare_lists.h"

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

std::size_t storedBytes(int bits) {
    return static_cast<std::size_t>(packedBits - bits + 7) / 8;
}

// A key in the form its entry holds it: the form, and the bytes that follow the entry's
// first byte (less the length of the long form).
struct StoredKey {
    unsigned form = longForm;
    std::string bytes;
};

StoredKey stored(std::string_view key, int bits) {
    StoredKey s;
    if (!threeByteCharacters(key)) {
        s.form = key.size() < longForm ? static_cast<unsigned>(key.size()) : longForm;
        s.bytes = key;
        return s;
    }
    s.form = longForm + static_cast<unsigned>(key.size() / 3);
    std::uint64_t low = mix(packedValue(key)) & (packedMask >> bits);
    for (std::size_t i = 0; i < storedBytes(bits); ++i, low >>= 8)
        s.bytes += static_cast<char>(low & 0xff);
    return s;
}

// False for characters no key of the form has (a damaged row).
bool unpacked(unsigned form, std::string_view bytes, std::int64_t bucket, int bits,
              std::string& key) {
    key.clear();
    if (form <= longForm) {
        key = bytes;
        return true;
    }
    std::uint64_t low = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        low = low << 8 | static_cast<unsigned char>(bytes[i]);
    const std::uint64_t v =
        unmix((static_cast<std::uint64_t>(bucket) << (packedBits - bits) | low) & packedMask);
    const int characters = static_cast<int>(form - longForm);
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

// One entry from at: its key's form and stored bytes and, when ids is given, its list;
// false where the row ends or is cut off.
bool nextEntry(std::string_view row, std::size_t& at, int bits, unsigned& form,
               std::string_view& key, std::vector<std::int64_t>* ids) {
    if (at >= row.size())
        return false;
    const auto head = static_cast<unsigned char>(row[at++]);
    const unsigned n = (head & 0x0fu) + 1;
    form = head >> 4;
    std::uint64_t length = form < longForm ? form : storedBytes(bits);
    if (form == longForm && !nextVarint(row, at, length))
        return false;
    if (length > row.size() - at)
        return false;
    key = row.substr(at, length);
    at += length;
    // A key not in the one form stored() gives it: a damaged row (else a lookup would miss
    // it).
    if (form <= longForm && (threeByteCharacters(key) || (form == longForm && length < longForm)))
        return false;
    if (form > longForm && length > 0 && (packedBits - bits) % 8 != 0 &&
        static_cast<unsigned char>(key.back()) >> ((packedBits - bits) % 8) != 0)
        return false;
    if (ids)
        ids->clear();
    std::uint64_t id = 0;
    for (unsigned i = 0; i < n; ++i) {
        std::uint64_t delta = 0;
        // Past the greatest id: a damaged row.
        if (!nextVarint(row, at, delta) || delta > maxId - id)
            return false;
        id += delta;
        if (ids)
            ids->push_back(static_cast<std::int64_t>(id));
    }
    return true;
}

} // namespace

std::uint64_t rareHash(std::string_view key) {
    return threeByteCharacters(key) ? mix(packedValue(key)) << (64 - packedBits) : fnv1a(key);
}

std::int64_t rareBucket(std::string_view key, int bits) {
    return bits == 0 ? 0 : static_cast<std::int64_t>(rareHash(key) >> (64 - bits));
}

int packedRowBits(std::int64_t entries) {
    const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(entries / 32, 1));
    return std::clamp(static_cast<int>(std::bit_width(rows)), 8, 30);
}

bool findRare(std::string_view row, std::string_view key, int bits,
              std::vector<std::int64_t>& ids) {
    std::size_t from = 0, to = 0;
    return findRare(row, key, bits, ids, from, to);
}

bool findRare(std::string_view row, std::string_view key, int bits, std::vector<std::int64_t>& ids,
              std::size_t& from, std::size_t& to) {
    const StoredKey want = stored(key, bits);
    unsigned form = 0;
    std::string_view k;
    for (std::size_t at = 0; at < row.size();) {
        from = at;
        if (!nextEntry(row, at, bits, form, k, nullptr))
            break;
        if (form == want.form && k == want.bytes) {
            at = from;
            if (!nextEntry(row, at, bits, form, k, &ids))
                break;
            to = at;
            return true;
        }
    }
    from = to = row.size();
    ids.clear();
    return false;
}

std::vector<RareList> decodeRare(std::string_view row, std::int64_t bucket, int bits) {
    std::vector<RareList> lists;
    unsigned form = 0;
    std::string_view key;
    std::vector<std::int64_t> ids;
    std::string whole;
    for (std::size_t at = 0; at < row.size() && nextEntry(row, at, bits, form, key, &ids) &&
                             unpacked(form, key, bucket, bits, whole);)
        lists.push_back({whole, ids});
    return lists;
}

void appendRare(std::string& row, std::string_view key, const std::vector<std::int64_t>& ids,
                int bits) {
    if (ids.empty() || ids.size() > rareTracks)
        throw std::invalid_argument("a rare list holds 1 to 16 ids");
    const StoredKey s = stored(key, bits);
    row += static_cast<char>(s.form << 4 | static_cast<unsigned>(ids.size() - 1));
    if (s.form == longForm)
        appendVarint(row, s.bytes.size());
    row += s.bytes;
    std::int64_t previous = 0;
    for (const std::int64_t id : ids) {
        appendVarint(row, static_cast<std::uint64_t>(id - previous));
        previous = id;
    }
}

} // namespace yuesheng::service
