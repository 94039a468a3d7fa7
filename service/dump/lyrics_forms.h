#pragma once
// A track's current lyrics in the compact store, as one entry of a block:
//   varint id, byte form, then what the form keeps, each text as varint length + bytes.
// Forms (bits of the form byte):
//   HasPlain, HasSynced  which texts the track has (a missing one is not an empty one)
//   TagsOnly             the synced text is the plain text line by line, each line after a
//                        time tag: only the tags are kept
//   BlanksSkipped        (with TagsOnly) the synced text leaves out the plain's blank lines
//   TextTags             (with TagsOnly) the tags kept as text, not as times
// Times: each tag "[mm:ss.xx] " (or without the space) as the hundredths since the last
// tag, a varint; any other tag as text. A form is only chosen when the entry decodes to the
// very bytes it came from; else both texts are kept whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

struct TrackLyrics {
    std::optional<std::string> plain, synced;
    bool operator==(const TrackLyrics&) const = default;
};

/// The same texts where they lie, not copied: a row of the dump as SQLite hands it out.
struct LyricsView {
    std::optional<std::string_view> plain, synced;
};

enum class LyricsForms {
    Ours,   ///< tags as times, blank lines the synced text leaves out allowed for
    Tagged, ///< tags as text, line by line only: the forms other servers of the dump use
};

/// Appends the entry of (id, lyrics) to block in the least form that gives back the same
/// bytes; answers whether a form left something out (false: kept whole).
bool appendEntry(std::string& block, std::int64_t id, const TrackLyrics& lyrics, LyricsForms forms);
/// The same of texts that lie elsewhere.
bool appendViewedEntry(std::string& block, std::int64_t id, const LyricsView& lyrics,
                       LyricsForms forms);

/// The lyrics of id in a block's content; nullopt when the block has no entry of it.
/// Throws std::runtime_error on a damaged block.
std::optional<TrackLyrics> findEntry(std::string_view block, std::int64_t id);

/// Where the entry that starts at `at` ends, or nullopt when the block ends before it does
/// (a block decompressed in part, or a damaged one).
std::optional<std::size_t> entryEnd(std::string_view block, std::size_t at);

/// The ids of a block's entries, in their order. Throws std::runtime_error when damaged.
std::vector<std::int64_t> entryIds(std::string_view block);

void appendVarint(std::string& out, std::uint64_t v);
/// Reads a varint at `at`, moving it on; throws std::runtime_error past the end.
std::uint64_t readVarint(std::string_view in, std::size_t& at);

} // namespace yuesheng::service
