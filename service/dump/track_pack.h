#pragma once
// The packed form of a compact store's tracks (track_table.h): the content of one block of
// tracks with ascending ids, before its zstd frame. Each field is a column of its own, so
// that like sits by like for the compressor:
//   count, ids (the first whole, then each one's step from the one before, less one),
//   durations, flags (bits, whether a lyrics block and a dump row follow), lyrics blocks,
//   dump rows (each as its distance from its track id, told as the change from the one
//   before), the lengths of the names, artists and albums, and then their bytes.
// Numbers are LEB128 varints. A duration is kept as whole seconds or milliseconds where
// that gives back the very same double, else as its 8 bytes.

#include <cstdint>
#include <optional>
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

/// The content of a block of the tracks, whose ids ascend.
std::string packTracks(const std::vector<StoredTrack>& tracks);

/// A block's content, parsed so that one track is read without the others.
class PackedTracks {
  public:
    /// Reads content (which must outlive every view given out); std::runtime_error when it
    /// is damaged.
    void parse(std::string_view content);

    std::size_t size() const { return m_size; }
    std::int64_t firstId() const { return m_columns.front(); }
    std::int64_t lastId() const { return m_columns[m_size - 1]; }
    /// The position of id, or nullopt.
    std::optional<std::size_t> find(std::int64_t id) const;
    TrackView at(std::size_t i) const;
    std::vector<StoredTrack> all() const;
    /// What the parse holds beside the content, in bytes.
    std::size_t parsedBytes() const;

  private:
    std::string_view m_content;
    // Five columns of size(), in one piece (a block parsed is one allocation, not five):
    // ids, durations (their bits), flags, lyrics blocks, lyrics ids.
    std::vector<std::int64_t> m_columns;
    std::size_t m_size = 0;
    std::vector<std::uint32_t> m_textStart; // 3 per track (name, artist, album), and one more
};

} // namespace yuesheng::service
