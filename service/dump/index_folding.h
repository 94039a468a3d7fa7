#pragma once
// The folding of a batch of tracks' names into their index entries, the CPU cost of an
// index build, spread over threads.

#include "dump/dump_index.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yuesheng::service {

struct TrackNames {
    std::int64_t id = 0;
    std::string name, artist, album;
    std::int64_t bits = 0; // SyncedLyrics, Instrumental
};

/// indexEntriesOf each track, in their order, on `threads` threads (this one among them).
std::vector<std::optional<TrackIndexEntries>> entriesOf(const std::vector<TrackNames>& tracks,
                                                        std::size_t threads);

} // namespace yuesheng::service
