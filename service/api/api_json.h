#pragma once
// The JSON of the public lyrics database's documented API, written from a store's records:
// the record object of /api/get and /api/search, arrays of them, and the error bodies. The upstream
// client's reader (upstream_answer.h) reads what these write.
//
// Pure: text in, text out. All text is UTF-8; a byte that is not is written as U+FFFD.

#include "store/song_store.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

/// One record with its lyrics as the API gives them.
struct ApiTrack {
    SongRecord record;
    std::optional<std::string> plainLyrics;  ///< UTF-8; null when none
    std::optional<std::string> syncedLyrics; ///< UTF-8 LRC text; null when none
};

/// A store's record with its lyrics as the store holds them: the synced ones in UTF-8 (a GBK
/// file converted) or null when it has none, the plain ones or null. Both are taken: moved in,
/// the lyrics are not copied.
ApiTrack apiTrack(SongRecord record, std::optional<SongLyrics> lyrics);

/// {"id":…,"name":…,"trackName":…,"artistName":…,"albumName":…,"duration":…,
///  "instrumental":…,"plainLyrics":…,"syncedLyrics":…}: name and trackName both the title,
/// duration a number of seconds, instrumental a boolean, the lyrics strings or null.
std::string apiTrackJson(const ApiTrack& track);
/// A JSON array of records, in the given order (the answer of /api/search).
std::string apiTracksJson(const std::vector<ApiTrack>& tracks);
/// The body of an error answer: statusCode, name and message as the public server words
/// them, and the same status as code and the name as error, which other clients read.
std::string apiErrorJson(int status, std::string_view name, std::string_view message);

} // namespace yuesheng::service
