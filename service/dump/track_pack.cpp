/*
 * Packs a run of tracks into one block of bytes and reads single tracks back out of it. A block is
 * the byte length of its bit columns, the columns, then the texts: all names, then the artists and
 * albums that have no number. packTracks writes the columns in an order where each one's count
 * follows from those before it, and PackedTracks::parse has to read them in just that order. parse
 * unpacks the columns into flat arrays but leaves the texts in place, so at() and album() answer
 * with views into the content or into the shared TrackNames.
 */
#include "dump/track_pack.h"

#include "dump/bit_columns.h"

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
// The two low bits of a track's flags; its own bits sit above them. Bits 3 with a block and no
// lyrics id is 3 << 2 | 1 = 13, and 13 >> 2 gives 3 back.
constexpr std::uint64_t hasBlock = 1, hasLyricsId = 2;
// These values are stored in blocks, so they cannot be renumbered. Whole has to stay the largest,
// as parse() takes anything above it for damage.
enum DurationForm : std::uint64_t { Seconds = 0, Milliseconds = 1, Whole = 2 };

std::uint64_t u64(std::int64_t v) {
    return static_cast<std::uint64_t>(v);
}

[[noreturn]] void damaged() {
    throw std::runtime_error("a damaged block of tracks");
}

// 2^40: whole numbers below it are exact in a double, and far past any track's length.
constexpr double wholeLimit = 1099511627776.0;

// A duration's form, and its count of seconds or milliseconds (Whole: its 8 bytes).
std::pair<DurationForm, std::uint64_t> durationCode(double d) {
    // signbit turns away -0.0, which passes d >= 0 but would come back as +0. NaN fails the first
    // test, and both are kept as their 8 bytes.
    if (d >= 0 && d < wholeLimit && !std::signbit(d)) {
        if (std::floor(d) == d)
            return {Seconds, static_cast<std::uint64_t>(d)};
        const double ms = std::round(d * 1000);
        // Taken only if the division parse() will do gives the very same double. 183.25 becomes
        // 183250 milliseconds; 0.1234 rounds to 123, which gives 0.123, so it is kept whole.
        if (ms < wholeLimit && ms / 1000 == d)
            return {Milliseconds, static_cast<std::uint64_t>(ms)};
    }
    return {Whole, std::bit_cast<std::uint64_t>(d)};
}

} // namespace

// Copies the texts, so the result outlives the content and the names that t looks into.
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

namespace {

// The lyrics block an artist's tracks' blocks are told from.
std::uint64_t baseBlock(const TrackNames* artists, std::size_t k) {
    // Writer and reader both call this, so an artist's block has to be the same at reading as it
    // was at packing, or the blocks told from it shift. An artist without a number or a block
    // gives 0, which leaves the track's block as it is.
    return k && artists->block(k) >= 0 ? u64(artists->block(k)) : 0;
}

} // namespace

// Where the texts start, found without decoding a column: a length of 40 told in one byte puts
// them at 41.
std::size_t textsAt(std::string_view content) {
    const auto [bytes, at] = leadingVarint(content);
    if (bytes > content.size() - at)
        damaged();
    return at + bytes;
}

std::string packTracks(const std::vector<StoredTrack>& tracks, const TrackNames* artists,
                       const TrackNames* albums) {
    const std::size_t n = tracks.size();
    std::vector<std::uint32_t> numbers(n), albumNumbers(n);
    for (std::size_t i = 0; i < n; ++i) {
        // find() answers 0 for a name not kept, and its text then goes into the block. The names
        // have to be numbered, or find() throws.
        numbers[i] = artists ? static_cast<std::uint32_t>(artists->find(tracks[i].artist)) : 0;
        albumNumbers[i] = albums ? static_cast<std::uint32_t>(albums->find(tracks[i].album)) : 0;
    }
    return packTracks(tracks, artists, numbers, albumNumbers);
}

// Expects the tracks by strictly rising id, and in numbers and albumNumbers one entry for each, in
// the same order; 0 means the text is written here.
std::string packTracks(std::span<const StoredTrack> tracks, const TrackNames* artists,
                       std::span<const std::uint32_t> numbers,
                       std::span<const std::uint32_t> albumNumbers) {
    const std::size_t n = tracks.size();
    std::string bits;
    BitWriter out(bits);
    std::vector<std::uint64_t> column;
    // Leaves out the tracks without a value and writes no gap for them, so the reader has to know
    // from earlier columns which ones they are.
    const auto put = [&](auto&& value, auto&& present) {
        column.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (present(i))
                column.push_back(value(i));
        out.column(column);
    };
    const auto all = [](std::size_t) { return true; };
    out.number(n);
    if (n == 0) {
        out.end();
        std::string content;
        putVarint(content, bits.size());
        return content + bits;
    }
    out.number(u64(tracks[0].id));
    // Ids 10, 11, 15 are kept as 10 and then 0, 3. The 1 is taken off because ids rise by at least
    // that; an id out of order would wrap to a huge number and widen the column.
    put([&](std::size_t i) { return u64(tracks[i].id) - u64(tracks[i - 1].id) - 1; },
        [](std::size_t i) { return i > 0; });
    std::vector<std::pair<DurationForm, std::uint64_t>> durations(n);
    for (std::size_t i = 0; i < n; ++i)
        durations[i] = durationCode(tracks[i].duration);
    put([&](std::size_t i) { return durations[i].first; }, all);
    put([&](std::size_t i) { return durations[i].second; },
        [&](std::size_t i) { return durations[i].first != Whole; });
    // After the column rather than in it, where one 64-bit pattern would make the small counts
    // beside it costly.
    for (const auto& [form, code] : durations)
        if (form == Whole)
            out.put(code, 64);
    put(
        [&](std::size_t i) {
            const StoredTrack& t = tracks[i];
            // The shift pushes out the top two bits, so t.bits has to fit in 62 bits with its
            // sign.
            return u64(t.bits) << 2 | (t.block ? hasBlock : 0) | (t.lyricsId ? hasLyricsId : 0);
        },
        all);
    put([&](std::size_t i) { return numbers[i]; }, all);
    put([&](std::size_t i) { return albumNumbers[i]; }, all);
    put(
        [&](std::size_t i) {
            // With the artist's block at 500, a track's block 503 is kept as 3, zigzag 6, and 498
            // as -2, zigzag 3.
            return zigzag(
                static_cast<std::int64_t>(u64(*tracks[i].block) - baseBlock(artists, numbers[i])));
        },
        [&](std::size_t i) { return tracks[i].block.has_value(); });
    // Differences modulo 2^64 (unsigned, so that none overflows): the first whole, then the
    // change of each, a small signed number, so that the first does not widen the column.
    column.clear();
    for (const StoredTrack& t : tracks)
        if (t.lyricsId)
            column.push_back(u64(*t.lyricsId) - u64(t.id));
    if (!column.empty()) {
        out.number(zigzag(static_cast<std::int64_t>(column[0])));
        // Runs from the back because each step needs the distance before it still unchanged.
        // Distances 100, 101, 101 leave 1 and 0, zigzag 2 and 0, behind the first.
        for (std::size_t k = column.size() - 1; k > 0; --k)
            column[k] = zigzag(static_cast<std::int64_t>(column[k] - column[k - 1]));
        column.erase(column.begin());
        out.column(column);
    }
    const auto inBlock = [&](std::size_t column, std::size_t i) {
        return column == 0 || (column == 1 ? numbers : albumNumbers)[i] == 0;
    };
    const auto field = [](const StoredTrack& t, std::size_t column) -> const std::string& {
        return column == 0 ? t.name : column == 1 ? t.artist : t.album;
    };
    // The lengths and, further down, the texts go by the same order and the same inBlock test. If
    // the two differed, the texts after that point would be cut in the wrong places.
    for (std::size_t c = 0; c < 3; ++c)
        put([&](std::size_t i) { return field(tracks[i], c).size(); },
            [&](std::size_t i) { return inBlock(c, i); });
    // Ended before bits.size() is taken, since that size is what textsAt() finds the texts by.
    out.end();
    std::string content;
    putVarint(content, bits.size());
    content += bits;
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < n; ++i)
            if (inBlock(c, i))
                content += field(tracks[i], c);
    return content;
}

void PackedTracks::parse(std::string_view content, std::shared_ptr<const TrackNames> artists,
                         std::shared_ptr<const TrackNames> albums) {
    // Offsets are kept in 32 bits.
    if (content.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("a block of tracks too large to read");
    // The texts are not copied: content has to outlive this object and the views it hands out.
    m_content = content;
    m_artists = std::move(artists);
    m_albums = std::move(albums);
    const std::size_t texts = textsAt(content);
    BitReader in(content.substr(0, texts).substr(leadingVarint(content).second));
    const std::uint64_t n = in.number();
    // Tested before n sizes the arrays below.
    if (n == 0 || n > maxTracks)
        damaged();
    // Stays 0 until the last line, so a throw from here on leaves a block of no tracks rather than
    // half-read ones.
    m_size = 0;
    // Five arrays of n in one piece, the ids first so that find() can search the front of it.
    m_columns.assign(5 * n, 0);
    std::int64_t* const ids = m_columns.data();
    std::int64_t* const durations = ids + n;
    std::int64_t* const flags = ids + 2 * n;
    std::int64_t* const blocks = ids + 3 * n;
    std::int64_t* const lyricsIds = ids + 4 * n;
    // 3n text starts and one end, then the two number columns. With n = 2, the starts are at 0 to
    // 5, the end at 6, artist numbers at 7 and 8, album numbers at 9 and 10.
    m_textStart.assign(5 * n + 1, 0);
    std::uint32_t* const numbers = m_textStart.data() + 3 * n + 1;
    std::uint32_t* const albumNumbers = numbers + n;
    ids[0] = static_cast<std::int64_t>(in.number());
    in.column(n - 1, ids + 1);
    for (std::size_t i = 1; i < n; ++i)
        ids[i] = static_cast<std::int64_t>(u64(ids[i]) + u64(ids[i - 1]) + 1);
    // One piece for what is read before it is placed: the durations' forms, then each
    // column of values that not every track has.
    std::vector<std::uint64_t> scratch(2 * n);
    std::uint64_t* const forms = scratch.data();
    // Each column read into values overwrites the one before, so it has to be placed before the
    // next is read.
    std::uint64_t* const values = forms + n;
    in.column(n, forms);
    std::size_t whole = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (forms[i] > Whole)
            damaged();
        whole += forms[i] == Whole;
    }
    in.column(n - whole, values);
    // k moves on only for counted durations. For the forms Seconds, Whole, Milliseconds, track 0
    // takes values[0], track 1 the next 64 bits, and track 2 values[1].
    for (std::size_t i = 0, k = 0; i < n; ++i) {
        double d;
        if (forms[i] == Whole) {
            d = std::bit_cast<double>(in.get(64));
        } else {
            const std::uint64_t code = values[k++];
            // durationCode() gives no count this large, and below the limit the conversion to
            // double is exact.
            if (code >= static_cast<std::uint64_t>(wholeLimit))
                damaged();
            d = forms[i] == Seconds ? static_cast<double>(code) : static_cast<double>(code) / 1000;
        }
        durations[i] = std::bit_cast<std::int64_t>(d);
    }
    in.column(n, flags);
    // Without a list nothing is known, so any number but 0 is damage. This is why at() and album()
    // may follow a number without testing the pointer.
    const std::size_t known = m_artists ? m_artists->size() : 0;
    const std::size_t knownAlbums = m_albums ? m_albums->size() : 0;
    in.column(n, numbers);
    in.column(n, albumNumbers);
    std::size_t withBlock = 0, withRow = 0, inlineArtists = 0, inlineAlbums = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (numbers[i] > known || albumNumbers[i] > knownAlbums)
            damaged();
        withBlock += (flags[i] & hasBlock) != 0;
        withRow += (flags[i] & hasLyricsId) != 0;
        inlineArtists += numbers[i] == 0;
        inlineAlbums += albumNumbers[i] == 0;
    }
    in.column(withBlock, values);
    for (std::size_t i = 0, k = 0; i < n; ++i)
        if (flags[i] & hasBlock)
            blocks[i] = unzigzag(values[k++]); // from the artist's, whose block at() adds
    // The running form of what packTracks split up: from 100 and the changes 1 and 0, ids 10, 11,
    // 15 get the lyrics ids 110, 112, 116.
    std::uint64_t distance = withRow ? u64(unzigzag(in.number())) : 0;
    in.column(withRow ? withRow - 1 : 0, values);
    for (std::size_t i = 0, k = 0; i < n; ++i)
        if (flags[i] & hasLyricsId) {
            if (k)
                distance += u64(unzigzag(values[k - 1]));
            ++k;
            lyricsIds[i] = static_cast<std::int64_t>(u64(ids[i]) + distance);
        }
    // The lengths first, then where each text starts, in place; an artist or album kept
    // apart has none in the block.
    for (std::size_t c = 0; c < 3; ++c) {
        const std::uint32_t* const kept = c == 1 ? numbers : albumNumbers;
        in.column(c == 0 ? n : c == 1 ? inlineArtists : inlineAlbums, values);
        for (std::size_t i = 0, k = 0; i < n; ++i) {
            if (c > 0 && kept[i])
                continue;
            // Keeps the length within 32 bits before it is narrowed; whether the lengths fit
            // together is tested in the next loop.
            if (values[k] > content.size())
                damaged();
            m_textStart[c * n + i] = static_cast<std::uint32_t>(values[k++]);
        }
    }
    std::size_t start = texts;
    // Lengths 4, 0, 3 with the texts at 41 become the starts 41, 45, 45 and the end 48. A text
    // kept apart has length 0 and simply shares the next one's start.
    for (std::size_t i = 0; i < 3 * n; ++i) {
        const std::size_t length = m_textStart[i];
        if (length > content.size() - start)
            damaged();
        m_textStart[i] = static_cast<std::uint32_t>(start);
        start += length;
    }
    // The last text has no next start to end at, so this end stands in its place.
    m_textStart[3 * n] = static_cast<std::uint32_t>(start);
    m_size = n;
}

std::optional<std::size_t> PackedTracks::find(std::int64_t id) const {
    const auto begin = m_columns.begin(), end = begin + static_cast<std::ptrdiff_t>(m_size);
    // Only the first m_size values are ids; the columns behind them are not in order.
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
    // The columns are n apart, so from this track's id its flags are at 2 * n, its block at 3 * n
    // and its lyrics id at 4 * n.
    const std::int64_t* const c = m_columns.data() + i;
    t.id = c[0];
    t.name = text(0);
    const std::uint32_t artist = m_textStart[3 * n + 1 + i];
    t.artist = artist ? m_artists->name(artist) : text(1);
    t.album = album(i);
    t.duration = duration(i);
    t.bits = bits(i);
    // Without its flag the column holds a plain 0, which is no block, so the field stays empty.
    if (c[2 * n] & hasBlock)
        t.block = static_cast<std::int64_t>(u64(c[3 * n]) + baseBlock(m_artists.get(), artist));
    if (c[2 * n] & hasLyricsId)
        t.lyricsId = c[4 * n];
    return t;
}

// The column holds the double's bit pattern, not a rounded number.
double PackedTracks::duration(std::size_t i) const {
    return std::bit_cast<double>(m_columns[m_size + i]);
}

std::int64_t PackedTracks::bits(std::size_t i) const {
    return m_columns[2 * m_size + i] >> 2;
}

// Reads one field without building a whole TrackView; at() takes its album from here too.
std::string_view PackedTracks::album(std::size_t i) const {
    const std::size_t n = m_size;
    if (const std::uint32_t album = m_textStart[4 * n + 1 + i])
        return m_albums->name(album);
    const std::size_t k = 2 * n + i;
    return m_content.substr(m_textStart[k], m_textStart[k + 1] - m_textStart[k]);
}

// Counts the capacity, as a parse of fewer tracks may keep the larger arrays. The content and the
// shared names are not in it.
std::size_t PackedTracks::parsedBytes() const {
    return m_columns.capacity() * sizeof(std::int64_t) +
           m_textStart.capacity() * sizeof(std::uint32_t);
}

// Owned copies in id order, as packTracks takes them, so a block can be changed and packed again
// after its content is gone.
std::vector<StoredTrack> PackedTracks::all() const {
    std::vector<StoredTrack> tracks;
    tracks.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        tracks.push_back(ownedTrack(at(i)));
    return tracks;
}

} // namespace yuesheng::service
