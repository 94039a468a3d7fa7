#pragma once
// The folding of a batch of tracks' names into their index entries, the CPU cost of an
// index build, spread over threads.

#include "dump/dump_index.h"
#include "dump/index_runs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yuesheng::service {

struct NamedTrack {
    std::int64_t id = 0;
    std::string name, artist, album;
    std::int64_t bits = 0; // SyncedLyrics, Instrumental
};

/// indexEntriesOf each track, in their order, on `threads` threads (this one among them).
std::vector<std::optional<TrackIndexEntries>> entriesOf(const std::vector<NamedTrack>& tracks,
                                                        std::size_t threads);

/// indexEntriesOf a track with its grams as the keys of their bytes (tokenKey), packed,
/// sorted and each once, into grams (cleared first): what the import's runs take, made
/// without the hex text. False (and nothing) for a track with nothing to list it by.
bool packedEntriesOf(std::string_view name, std::string_view artist, std::string_view album,
                     std::vector<index_runs::GramKey>& grams, std::int64_t (&exactKeys)[2]);

} // namespace yuesheng::service
