#pragma once
// Keeping a compact store current while it is served: changed tracks are written with their
// index entries in one transaction (a group of them, each block of tracks and each index row
// they touch written once), so that a
// reader sees a track whole or not at all. Its
// lyrics go into a block of their own (blocks are never rewritten, so a reader's kept
// block stays true); the old entry is left where it was, unread.
//
//   import --update STORE FILE   FILE: JSON lines of the API's record fields
//   import DUMP STORE            over a store made from another dump: what changed

#include "dump/dump_index.h"
#include "dump/exact_buckets.h"
#include "dump/lyrics_forms.h"
#include "dump/posting_edits.h"
#include "dump/track_table.h"
#include "store/sqlite_db.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace yuesheng::service {

class ZstdCompressor;

/// A track as an update gives it.
struct TrackChange {
    std::int64_t id = 0;
    std::string title, artist, album;
    double duration = 0;
    bool instrumental = false;
    bool synced = false; ///< the flag the record shows (the dump's has_synced_lyrics)
    TrackLyrics lyrics;
    std::optional<std::int64_t> lyricsId; ///< the dump's row of them, when from a dump
};

/// One line of an update file as a change; nullopt with why when it is none.
std::optional<TrackChange> parseChangeLine(std::string_view line, std::string& why);

class StoreUpdater {
  public:
    /// Opens a complete store for writing (std::runtime_error when it is none).
    explicit StoreUpdater(const std::filesystem::path& store);
    ~StoreUpdater();
    StoreUpdater(const StoreUpdater&) = delete;
    StoreUpdater& operator=(const StoreUpdater&) = delete;

    /// Writes the track and its index entries, in the caller's transaction; its block of
    /// tracks is written at flush().
    void apply(const TrackChange& change);
    /// Takes the track and its index entries out, as apply() writes.
    void remove(std::int64_t id);
    /// Writes what apply() and remove() left to write: before the caller's commit.
    void flush();

    sqlite::Database& db() { return m_db; }
    TrackTable& tracks() { return m_tracks; }

  private:
    // The index entries of the names it has now changed to those of now (none: out).
    void relist(std::int64_t id, const std::optional<TrackIndexEntries>& now);

    sqlite::Database m_db;
    std::unique_ptr<ZstdCompressor> m_compress;
    PostingEdits m_postings;
    TrackTable m_tracks;
    ExactEdits m_exact;
    sqlite::Statement m_putBlock;
};

struct UpdateSummary {
    std::int64_t applied = 0, broken = 0;
};

/// Lines applied in one transaction at most, and time a transaction is kept open at most:
/// a served store shows changes this soon, and its readers' kept blocks stay mostly true.
inline constexpr std::size_t updateGroupLines = 1000;
inline constexpr std::chrono::milliseconds updateGroupTime{200};

/// Applies the lines of the file in groups (updateGroupLines, updateGroupTime), each a
/// transaction; a broken line is logged with its number and skipped. std::runtime_error when the
/// store or the file cannot be opened.
UpdateSummary applyUpdateFile(const std::filesystem::path& store, const std::filesystem::path& file,
                              const std::function<void(const std::string&)>& log);

} // namespace yuesheng::service
