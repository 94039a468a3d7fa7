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

std::string packTracks(const std::vector<StoredTrack>& tracks) {
    std::string out;
    putVarint(out, tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        putVarint(out, i ? u64(tracks[i].id) - u64(tracks[i - 1].id) - 1 : u64(tracks[i].id));
    for (const StoredTrack& t : tracks)
        putDuration(out, t.duration);
    for (const StoredTrack& t : tracks)
        putVarint(out, static_cast<std::uint64_t>(t.bits) << 2 | (t.block ? hasBlock : 0) |
                           (t.lyricsId ? hasLyricsId : 0));
    for (const StoredTrack& t : tracks)
        if (t.block)
            putVarint(out, static_cast<std::uint64_t>(*t.block));
    // Differences modulo 2^64 (unsigned, so that none overflows), the change of each told
    // as a small signed number.
    std::uint64_t distance = 0;
    for (const StoredTrack& t : tracks)
        if (t.lyricsId) {
            const std::uint64_t now = u64(*t.lyricsId) - u64(t.id);
            putVarint(out, zigzag(static_cast<std::int64_t>(now - distance)));
            distance = now;
        }
    for (const auto field : {&StoredTrack::name, &StoredTrack::artist, &StoredTrack::album})
        for (const StoredTrack& t : tracks)
            putVarint(out, (t.*field).size());
    for (const auto field : {&StoredTrack::name, &StoredTrack::artist, &StoredTrack::album})
        for (const StoredTrack& t : tracks)
            out += t.*field;
    return out;
}

void PackedTracks::parse(std::string_view content) {
    // Offsets are kept in 32 bits.
    if (content.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("a block of tracks too large to read");
    m_content = content;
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
    for (std::size_t i = 0; i < n; ++i)
        ids[i] = static_cast<std::int64_t>(in.varint() + (i ? u64(ids[i - 1]) + 1 : 0));
    for (std::size_t i = 0; i < n; ++i)
        ids[n + i] = std::bit_cast<std::int64_t>(in.duration());
    for (std::size_t i = 0; i < n; ++i)
        flags[i] = static_cast<std::int64_t>(in.varint());
    for (std::size_t i = 0; i < n; ++i)
        if (flags[i] & hasBlock)
            blocks[i] = static_cast<std::int64_t>(in.varint());
    std::uint64_t distance = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (flags[i] & hasLyricsId) {
            distance += u64(unzigzag(in.varint()));
            lyricsIds[i] = static_cast<std::int64_t>(u64(ids[i]) + distance);
        }
    // The lengths first, then where each text starts, in place.
    m_textStart.resize(3 * n + 1);
    for (std::size_t i = 0; i < 3 * n; ++i) {
        const std::uint64_t length = in.varint();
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
    t.artist = text(1);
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
