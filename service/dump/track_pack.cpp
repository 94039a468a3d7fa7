#include "dump/track_pack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace yuesheng::service {

namespace {

// 1 << 16 tracks a block at most: a bound against a damaged count.
constexpr std::uint64_t maxTracks = 1 << 16;
constexpr std::uint64_t hasBlock = 1, hasLyricsId = 2;
enum DurationForm : std::uint64_t { Seconds = 0, Milliseconds = 1, Whole = 2 };

void putVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

std::uint64_t u64(std::int64_t v) {
    return static_cast<std::uint64_t>(v);
}

std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// 2^40: whole numbers below it are exact in a double, and far past any track's length.
constexpr double wholeLimit = 1099511627776.0;

void putDuration(std::string& out, double d) {
    if (d >= 0 && d < wholeLimit && !std::signbit(d)) {
        if (std::floor(d) == d) {
            putVarint(out, static_cast<std::uint64_t>(d) << 2 | Seconds);
            return;
        }
        const double ms = std::round(d * 1000);
        if (ms < wholeLimit && ms / 1000 == d) {
            putVarint(out, static_cast<std::uint64_t>(ms) << 2 | Milliseconds);
            return;
        }
    }
    putVarint(out, Whole);
    char bytes[sizeof d];
    std::memcpy(bytes, &d, sizeof d);
    out.append(bytes, sizeof d);
}

class Cursor {
  public:
    explicit Cursor(std::string_view s) : m_s(s) {}

    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_at >= m_s.size())
                break;
            const auto byte = static_cast<unsigned char>(m_s[m_at++]);
            v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return v;
        }
        throw std::runtime_error("a damaged block of tracks");
    }

    double duration() {
        const std::uint64_t code = varint();
        switch (code & 3) {
        case Seconds:
            return static_cast<double>(code >> 2);
        case Milliseconds:
            return static_cast<double>(code >> 2) / 1000;
        case Whole: {
            double d = 0;
            if (m_s.size() - m_at < sizeof d)
                break;
            std::memcpy(&d, m_s.data() + m_at, sizeof d);
            m_at += sizeof d;
            return d;
        }
        default:
            break;
        }
        throw std::runtime_error("a damaged block of tracks");
    }

    std::size_t at() const { return m_at; }

  private:
    std::string_view m_s;
    std::size_t m_at = 0;
};

} // namespace

StoredTrack ownedTrack(const TrackView& t) {
    return {t.id,
            std::string(t.name),
            std::string(t.artist),
            std::string(t.album),
            t.duration,
            t.bits,
            t.block,
            t.lyricsId};
}

std::size_t TrackArtists::find(std::string_view name) const {
    const auto at = m_numbers.find(std::string(name));
    return at == m_numbers.end() ? 0 : at->second;
}

std::size_t TrackArtists::add(std::string_view name, std::int64_t block) {
    // Offsets are kept in 32 bits.
    if (m_text.size() + name.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("too many artists' names to keep");
    m_text += name;
    m_end.push_back(static_cast<std::uint32_t>(m_text.size()));
    m_block.push_back(block);
    m_numbers.emplace(name, m_block.size());
    return m_block.size();
}

std::size_t TrackArtists::bytes() const {
    // The map's nodes: a key, a number and a link, and the heap's bookkeeping of each.
    return m_text.capacity() + m_end.capacity() * sizeof(std::uint32_t) +
           m_block.capacity() * sizeof(std::int64_t) +
           m_numbers.size() * (sizeof(std::string) + 32) + m_text.size();
}

namespace {

// The lyrics block an artist's tracks' blocks are told from.
std::uint64_t baseBlock(const TrackArtists* artists, std::size_t k) {
    return k && artists->block(k) >= 0 ? u64(artists->block(k)) : 0;
}

} // namespace

std::string packTracks(const std::vector<StoredTrack>& tracks, const TrackArtists* artists) {
    std::vector<std::size_t> numbers(tracks.size());
    if (artists)
        for (std::size_t i = 0; i < tracks.size(); ++i)
            numbers[i] = artists->find(tracks[i].artist);
    std::string out;
    putVarint(out, tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        putVarint(out, i ? u64(tracks[i].id) - u64(tracks[i - 1].id) - 1 : u64(tracks[i].id));
    for (const StoredTrack& t : tracks)
        putDuration(out, t.duration);
    for (const StoredTrack& t : tracks)
        putVarint(out, static_cast<std::uint64_t>(t.bits) << 2 | (t.block ? hasBlock : 0) |
                           (t.lyricsId ? hasLyricsId : 0));
    for (const std::size_t k : numbers)
        putVarint(out, k);
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].block)
            putVarint(out, zigzag(static_cast<std::int64_t>(u64(*tracks[i].block) -
                                                            baseBlock(artists, numbers[i]))));
    // Differences modulo 2^64 (unsigned, so that none overflows), the change of each told
    // as a small signed number.
    std::uint64_t distance = 0;
    for (const StoredTrack& t : tracks)
        if (t.lyricsId) {
            const std::uint64_t now = u64(*t.lyricsId) - u64(t.id);
            putVarint(out, zigzag(static_cast<std::int64_t>(now - distance)));
            distance = now;
        }
    const auto inBlock = [&](std::size_t column, std::size_t i) {
        return column != 1 || numbers[i] == 0;
    };
    const auto field = [](const StoredTrack& t, std::size_t column) -> const std::string& {
        return column == 0 ? t.name : column == 1 ? t.artist : t.album;
    };
    for (std::size_t column = 0; column < 3; ++column)
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (inBlock(column, i))
                putVarint(out, field(tracks[i], column).size());
    for (std::size_t column = 0; column < 3; ++column)
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (inBlock(column, i))
                out += field(tracks[i], column);
    return out;
}

void PackedTracks::parse(std::string_view content, std::shared_ptr<const TrackArtists> artists) {
    // Offsets are kept in 32 bits.
    if (content.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("a block of tracks too large to read");
    m_content = content;
    m_artists = std::move(artists);
    Cursor in(content);
    const std::uint64_t n = in.varint();
    if (n == 0 || n > maxTracks)
        throw std::runtime_error("a damaged block of tracks");
    m_size = 0;
    m_columns.assign(5 * n, 0);
    std::int64_t* const ids = m_columns.data();
    std::int64_t* const flags = ids + 2 * n;
    std::int64_t* const blocks = ids + 3 * n;
    std::int64_t* const lyricsIds = ids + 4 * n;
    m_textStart.resize(4 * n + 1);
    std::uint32_t* const numbers = m_textStart.data() + 3 * n + 1;
    for (std::size_t i = 0; i < n; ++i)
        ids[i] = static_cast<std::int64_t>(in.varint() + (i ? u64(ids[i - 1]) + 1 : 0));
    for (std::size_t i = 0; i < n; ++i)
        ids[n + i] = std::bit_cast<std::int64_t>(in.duration());
    for (std::size_t i = 0; i < n; ++i)
        flags[i] = static_cast<std::int64_t>(in.varint());
    const std::size_t known = m_artists ? m_artists->size() : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = in.varint();
        if (k > known)
            throw std::runtime_error("a damaged block of tracks");
        numbers[i] = static_cast<std::uint32_t>(k);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (flags[i] & hasBlock)
            blocks[i] = static_cast<std::int64_t>(u64(unzigzag(in.varint())) +
                                                  baseBlock(m_artists.get(), numbers[i]));
    std::uint64_t distance = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (flags[i] & hasLyricsId) {
            distance += u64(unzigzag(in.varint()));
            lyricsIds[i] = static_cast<std::int64_t>(u64(ids[i]) + distance);
        }
    // The lengths first, then where each text starts, in place; an artist kept apart has
    // none in the block.
    for (std::size_t i = 0; i < 3 * n; ++i) {
        const std::uint64_t length = i / n == 1 && numbers[i - n] ? 0 : in.varint();
        if (length > content.size())
            throw std::runtime_error("a damaged block of tracks");
        m_textStart[i] = static_cast<std::uint32_t>(length);
    }
    std::size_t start = in.at();
    for (std::size_t i = 0; i < 3 * n; ++i) {
        const std::size_t length = m_textStart[i];
        if (length > content.size() - start)
            throw std::runtime_error("a damaged block of tracks");
        m_textStart[i] = static_cast<std::uint32_t>(start);
        start += length;
    }
    m_textStart[3 * n] = static_cast<std::uint32_t>(start);
    m_size = n;
}

std::optional<std::size_t> PackedTracks::find(std::int64_t id) const {
    const auto begin = m_columns.begin(), end = begin + static_cast<std::ptrdiff_t>(m_size);
    const auto it = std::lower_bound(begin, end, id);
    if (it == end || *it != id)
        return std::nullopt;
    return static_cast<std::size_t>(it - begin);
}

TrackView PackedTracks::at(std::size_t i) const {
    const std::size_t n = m_size;
    const auto text = [&](std::size_t column) {
        const std::size_t k = column * n + i;
        return m_content.substr(m_textStart[k], m_textStart[k + 1] - m_textStart[k]);
    };
    TrackView t;
    const std::int64_t* const c = m_columns.data() + i;
    t.id = c[0];
    t.name = text(0);
    const std::uint32_t artist = m_textStart[3 * n + 1 + i];
    t.artist = artist ? m_artists->name(artist) : text(1);
    t.album = text(2);
    t.duration = std::bit_cast<double>(c[n]);
    t.bits = c[2 * n] >> 2;
    if (c[2 * n] & hasBlock)
        t.block = c[3 * n];
    if (c[2 * n] & hasLyricsId)
        t.lyricsId = c[4 * n];
    return t;
}

std::size_t PackedTracks::parsedBytes() const {
    return m_columns.capacity() * sizeof(std::int64_t) +
           m_textStart.capacity() * sizeof(std::uint32_t);
}

std::vector<StoredTrack> PackedTracks::all() const {
    std::vector<StoredTrack> tracks;
    tracks.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        tracks.push_back(ownedTrack(at(i)));
    return tracks;
}

} // namespace yuesheng::service
