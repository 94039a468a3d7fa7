/*
 * Folds a batch of tracks in parallel: the batch is cut into contiguous slices, each thread writes
 * only its own slice's slots of one vector sized beforehand, and so the results keep the batch's
 * order without a lock.
 */
#include "dump/index_folding.h"

#include <algorithm>
#include <thread>

namespace yuesheng::service {

std::vector<std::optional<TrackIndexEntries>> entriesOf(const std::vector<TrackNames>& tracks,
                                                        std::size_t threads) {
    std::vector<std::optional<TrackIndexEntries>> entries(tracks.size());
    const auto fold = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            entries[i] = indexEntriesOf(tracks[i].name, tracks[i].artist, tracks[i].album);
    };
    // Whole slices, not a few tracks each: a slice's cost is its tracks', far above a
    // thread's start.
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, tracks.size() / 256 + 1);
    // Rounded up so that no track is left over: 1001 tracks on 8 threads make 4 parts of 251, the
    // last holding 248.
    const std::size_t slice = (tracks.size() + parts - 1) / parts;
    std::vector<std::jthread> helpers;
    for (std::size_t p = 1; p < parts; ++p)
        helpers.emplace_back(fold, std::min(tracks.size(), p * slice),
                             std::min(tracks.size(), (p + 1) * slice));
    fold(0, std::min(tracks.size(), slice));
    return entries;
}

} // namespace yuesheng::service
