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
// Forms below: that many bytes as they are; above: 1-3 characters of three bytes, two
// bytes each.
constexpr unsigned longForm = 12; // varint length, then the bytes

// A key in the form its entry holds it: the form, and the bytes that follow the entry's
// first byte (less the length of the long form).
struct StoredKey {
    unsigned form = longForm;
    std::string bytes;
};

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

StoredKey stored(std::string_view key) {
    StoredKey s;
    if (threeByteCharacters(key)) {
        s.form = longForm + static_cast<unsigned>(key.size() / 3);
        for (std::size_t i = 0; i < key.size(); i += 3) {
            const unsigned v = (static_cast<unsigned char>(key[i]) & 0x0fu) << 12 |
                               (static_cast<unsigned char>(key[i + 1]) & 0x3fu) << 6 |
                               (static_cast<unsigned char>(key[i + 2]) & 0x3fu);
            s.bytes += static_cast<char>(v >> 8);
            s.bytes += static_cast<char>(v & 0xff);
        }
    } else {
        s.form = key.size() < longForm ? static_cast<unsigned>(key.size()) : longForm;
        s.bytes = key;
    }
    return s;
}

std::string unpacked(unsigned form, std::string_view bytes) {
    if (form <= longForm)
        return std::string(bytes);
    std::string key;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned v =
            static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
        key += static_cast<char>(0xe0 | v >> 12);
        key += static_cast<char>(0x80 | (v >> 6 & 0x3f));
        key += static_cast<char>(0x80 | (v & 0x3f));
    }
    return key;
}

// One entry from at: its key's form and stored bytes and, when ids is given, its list;
// false where the row ends or is cut off.
bool nextEntry(std::string_view row, std::size_t& at, unsigned& form, std::string_view& key,
               std::vector<std::int64_t>* ids) {
    if (at >= row.size())
        return false;
    const auto head = static_cast<unsigned char>(row[at++]);
    const unsigned n = (head & 0x0fu) + 1;
    form = head >> 4;
    std::uint64_t length = form < longForm ? form : 2 * (form - longForm);
    if (form == longForm && !nextVarint(row, at, length))
        return false;
    if (length > row.size() - at)
        return false;
    key = row.substr(at, length);
    at += length;
    // A key not in the one form stored() gives it: a damaged row (else a lookup would miss it).
    if (form <= longForm && (threeByteCharacters(key) || (form == longForm && length < longForm)))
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

std::int64_t rareBucket(std::string_view key, int bits) {
    return static_cast<std::int64_t>(fnv1a(key) >> (64 - bits));
}

int packedRowBits(std::int64_t entries) {
    const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(entries / 32, 1));
    return std::clamp(static_cast<int>(std::bit_width(rows)), 8, 30);
}

bool findRare(std::string_view row, std::string_view key, std::vector<std::int64_t>& ids) {
    std::size_t from = 0, to = 0;
    return findRare(row, key, ids, from, to);
}

bool findRare(std::string_view row, std::string_view key, std::vector<std::int64_t>& ids,
              std::size_t& from, std::size_t& to) {
    const StoredKey want = stored(key);
    unsigned form = 0;
    std::string_view k;
    for (std::size_t at = 0; at < row.size();) {
        from = at;
        if (!nextEntry(row, at, form, k, nullptr))
            break;
        if (form == want.form && k == want.bytes) {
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

bool rareEntryKey(std::string_view entry, std::string& key) {
    std::size_t at = 0;
    unsigned form = 0;
    std::string_view k;
    if (!nextEntry(entry, at, form, k, nullptr))
        return false;
    key = unpacked(form, k);
    return true;
}

std::vector<RareList> decodeRare(std::string_view row) {
    std::vector<RareList> lists;
    unsigned form = 0;
    std::string_view key;
    std::vector<std::int64_t> ids;
    for (std::size_t at = 0; at < row.size() && nextEntry(row, at, form, key, &ids);)
        lists.push_back({unpacked(form, key), ids});
    return lists;
}

void appendRare(std::string& row, std::string_view key, const std::vector<std::int64_t>& ids) {
    if (ids.empty() || ids.size() > rareTracks)
        throw std::invalid_argument("a rare list holds 1 to 16 ids");
    const StoredKey s = stored(key);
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
