#pragma once
// The records of the public lyrics database's JSON API as the upstream client reads them:
// a search answer (an array of records) or one record. Read through nlohmann::json's SAX
// interface, so that no document tree is built: an answer costs what its kept records
// hold, however it is nested.

#include "store/song_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

/// Bounds of what an answer may hold.
namespace answer_limits {
/// Records kept from one search answer; the rest are passed over.
inline constexpr std::size_t maxRecords = 20;
/// Arrays and objects inside one another; a record is two deep in a search answer.
inline constexpr std::size_t maxDepth = 16;
/// A record whose track, artist or album name is longer is passed over.
inline constexpr std::size_t maxNameBytes = 1024;
/// Lyrics (synced or plain) that are longer count as none.
inline constexpr std::size_t maxLyricsBytes = 512 << 10;
/// The largest id kept: the LRC link's route takes ids of up to 18 digits.
inline constexpr std::int64_t maxId = 999'999'999'999'999'999;
} // namespace answer_limits

struct UpstreamRecord {
    std::int64_t id = 0;
    std::string title, artist, album; ///< UTF-8
    bool synced = false;              ///< has synced lyrics (within maxLyricsBytes)
    std::string syncedLyrics;         ///< as read; empty when there are none
    std::optional<std::string> plainLyrics;
    double duration = 0; ///< seconds; 0 when not given
    bool instrumental = false;
    bool operator==(const UpstreamRecord&) const = default;
};

/// The store's view of a record: artist as singer, no lyrics.
SongRecord songRecord(const UpstreamRecord& record);

/// The records of a search answer: a JSON array of objects with id, trackName (or name),
/// artistName, albumName, duration, instrumental, plainLyrics and syncedLyrics. Passed
/// over: entries without an id from 1 to maxId or without a track name, names over
/// maxNameBytes, and an id seen before in the answer (the first record keeps it). A field
/// of the wrong type counts as absent. nullopt (why set) when the answer is no such array,
/// is nested deeper than maxDepth, or is no JSON.
std::optional<std::vector<UpstreamRecord>> parseSearchAnswer(std::string_view json,
                                                             std::string& why);
/// One record (GET /api/get/ID), read by the same rules.
std::optional<UpstreamRecord> parseRecord(std::string_view json, std::string& why);

/// The record's synced lyrics with [ti:], [ar:] and [al:] tags from its fields on top.
std::string taggedLrc(const UpstreamRecord& record);

} // namespace yuesheng::service
