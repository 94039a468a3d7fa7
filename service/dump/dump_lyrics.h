#pragma once
// The lyrics of a dump's track as the store serves them: the synced and the plain text of
// the track's last lyrics, each only while it holds at most maxLyricsBytes. A larger one
// (a hostile or broken row) is answered as absent, with a line in the log, and is never
// read into memory: its size comes from the row's header. So one answer holds at most a
// few copies of that bound, however large a row of the dump is.

#include "store/song_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace yuesheng::service {

namespace sqlite {
class Database;
}

/// 2 MiB, the bound of the upstream's answers: a song's lyrics are a few KiB.
inline constexpr std::int64_t maxLyricsBytes = 2 << 20;

/// On one reading connection whose main database is the dump; its thread only.
class DumpLyricsReader {
  public:
    explicit DumpLyricsReader(sqlite::Database& db);
    ~DumpLyricsReader();
    DumpLyricsReader(const DumpLyricsReader&) = delete;
    DumpLyricsReader& operator=(const DumpLyricsReader&) = delete;

    /// The synced lyrics as stored (empty when none, or past the bound) and the plain
    /// lyrics of track id; nullopt for an unknown track, or one with neither within the
    /// bound. log tells each text past the bound. Throws sqlite::SqliteError.
    std::optional<SongLyrics> read(std::int64_t id,
                                   const std::function<void(const std::string&)>& log);

  private:
    struct Statements;
    std::unique_ptr<Statements> m_st;
};

/// The same rules over the texts of a compact store's entry: each text only within the
/// bound (log tells one past it); nullopt when neither is left, or both are empty. The texts
/// are taken: moved in, they are answered without a copy.
std::optional<SongLyrics> boundedLyrics(std::int64_t id, std::optional<std::string> synced,
                                        std::optional<std::string> plain,
                                        const std::function<void(const std::string&)>& log);

} // namespace yuesheng::service
