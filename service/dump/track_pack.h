#pragma once
// The packed form of a compact store's tracks (track_table.h): the content of one block of
// tracks with ascending ids. Each field is a column of its own: the numbers first, packed
// in bits (a zstd frame would spend a byte and more on each), then the texts, which the
// store keeps in a zstd frame:
//   varint the numbers' bytes, then in bits (the lowest first): the count, the first id,
//   and columns of: each id's step from the one before, less one; durations' forms
//   (seconds, milliseconds, or the 8 bytes of the double, which follow the next column);
//   their counts of seconds or milliseconds; flags (bits, whether a lyrics block and a
//   dump row follow); artists (0: its name is among the texts, else k: the store's artist
//   k, TrackNames); albums (the same, of the store's albums); lyrics blocks (each as its
//   distance from its artist's, zigzag); dump rows (each as its distance from its track
//   id: the first's alone, zigzag, then a column of the change of each from the one
//   before, zigzag); the lengths of the names, and of the artists and the albums among
//   the texts.
//   A column: in whichever of the codes of bit_columns.h is the shortest for it.
//   Then the texts: the names, the artists and the albums not kept apart.
//
// A block of ascending ids seldom holds an artist or an album twice, and tracks' lyrics
// blocks go in order of artist: the store keeps each artist's and album's name once, an
// artist's with the lyrics block of one of its tracks, which the others' blocks lie close
// to.

#include "dump/track_names.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

template <class Text> struct TrackFields {
    std::int64_t id = 0;
    Text name, artist, album;
    double duration = 0;
    std::int64_t bits = 0;                ///< the dump index's flags
    std::optional<std::int64_t> block;    ///< of its lyrics, when it has some
    std::optional<std::int64_t> lyricsId; ///< its lyrics' row in the dump; none from an update
};

using StoredTrack = TrackFields<std::string>;
/// A track read out of a block: its texts are views into the block's content.
using TrackView = TrackFields<std::string_view>;

StoredTrack ownedTrack(const TrackView& t);

/// Where the texts of a block's content begin: what is before is kept as it is, what is
/// after in a zstd frame. std::runtime_error when it is damaged.
std::size_t textsAt(std::string_view content);

/// The content of a block of the tracks, whose ids ascend; an artist that artists keeps (an
/// album that albums keeps) is told by its number.
std::string packTracks(const std::vector<StoredTrack>& tracks, const TrackNames* artists = nullptr,
                       const TrackNames* albums = nullptr);
/// The same, each track's artist's and album's number (0: none kept) given, as found in
/// artists and albums before: the import finds them once a track, not once a packing.
std::string packTracks(std::span<const StoredTrack> tracks, const TrackNames* artists,
                       std::span<const std::uint32_t> artistNumbers,
                       std::span<const std::uint32_t> albumNumbers);

/// A block's content, parsed so that one track is read without the others.
class PackedTracks {
  public:
    /// Reads content (which must outlive every view given out), whose artists' and albums'
    /// numbers are those of artists and albums; std::runtime_error when it is damaged.
    void parse(std::string_view content, std::shared_ptr<const TrackNames> artists = {},
               std::shared_ptr<const TrackNames> albums = {});

    std::size_t size() const { return m_size; }
    std::int64_t firstId() const { return m_columns.front(); }
    std::int64_t lastId() const { return m_columns[m_size - 1]; }
    /// The position of id, or nullopt.
    std::optional<std::size_t> find(std::int64_t id) const;
    TrackView at(std::size_t i) const;
    /// Fields of the track at i alone, without the lookups of the names at() makes.
    std::int64_t id(std::size_t i) const { return m_columns[i]; }
    double duration(std::size_t i) const;
    std::int64_t bits(std::size_t i) const;
    std::string_view album(std::size_t i) const;
    std::vector<StoredTrack> all() const;
    /// What the parse holds beside the content, in bytes.
    std::size_t parsedBytes() const;

  private:
    std::string_view m_content;
    std::shared_ptr<const TrackNames> m_artists, m_albums;
    // Five columns of size(), in one piece (a block parsed is one allocation, not five):
    // ids, durations (their bits), flags, lyrics blocks, lyrics ids.
    std::vector<std::int64_t> m_columns;
    std::size_t m_size = 0;
    // 3 per track (name, artist, album), and one more; then each track's artist number,
    // then each one's album number (0: its text is in the block).
    std::vector<std::uint32_t> m_textStart;
};

} // namespace yuesheng::service
