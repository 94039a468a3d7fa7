#pragma once
// The compact store: the whole public database in one SQLite file of the service's own,
// made by `yuesheng-service import` (store_import.h) and served by --database as a dump is.
//   meta        key/value: "store" (what marks the file), "phase" of the import, the
//               source dump's identity, and the dump index's own keys
//   tracks      while the import runs: id (the API's), name, artist_name, album_name,
//               duration, bits, block, lyrics_id: the names as the dump has them, the flags
//               of its current lyrics (the dump index's bits), which block holds them, and
//               their row in the dump (NULL: from an update file); its last step packs
//               them into track_blocks (track_table.h) and drops it
//   places      while the import runs, from its lyrics step to its last: each track's
//               block and flags by id (lyrics_staging.h), set on the tracks as they are
//               packed
//   blocks      id, data: a zstd frame (against the dictionary) of the lyrics entries
//               (lyrics_forms.h) of tracks in order of artist and title
//   dictionary  the one zstd dictionary of the blocks
// and the search index of a dump (dump_index.h: exact, rare, counts, postings) over the
// same tracks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yuesheng::service {

namespace sqlite {
class Database;
}

inline constexpr std::string_view storeMarkPrefix = "yuesheng lyrics store ";
/// 2: the tracks packed in blocks. A store of another form is refused, not read.
inline constexpr std::string_view storeMark = "yuesheng lyrics store 2";
/// Entries of a block, decompressed, at most: a bound against a damaged frame.
inline constexpr std::size_t maxBlockBytes = 64 << 20;

/// The store's own tables, in a new file.
inline constexpr std::string_view storeTables =
    "CREATE TABLE IF NOT EXISTS tracks (id INTEGER PRIMARY KEY, name TEXT, artist_name TEXT, "
    "album_name TEXT, duration REAL, bits INTEGER, block INTEGER, lyrics_id INTEGER);"
    "CREATE TABLE IF NOT EXISTS blocks (id INTEGER PRIMARY KEY, data BLOB);"
    "CREATE TABLE IF NOT EXISTS dictionary (id INTEGER PRIMARY KEY, data BLOB);";

/// Whether the file is a compact store (complete or not, of any form) rather than a dump.
bool isCompactStore(const std::filesystem::path& file);
/// Why the store cannot be read or written (made by another version), or nullopt when it
/// is of this version's form.
std::optional<std::string> otherStoreForm(sqlite::Database& db, const std::filesystem::path& file);
/// The tracks of a store, in whichever of its tables holds them.
std::int64_t storeTrackCount(sqlite::Database& db);

/// A meta value, or nullopt.
std::optional<std::string> metaValue(sqlite::Database& db, std::string_view key);
void setMeta(sqlite::Database& db, std::string_view key, std::string_view value);

} // namespace yuesheng::service
