#pragma once
// The service's own search index of a lyrics database dump, in a cache file of its own
// (the dump itself is never written). Per indexed track:
//   grams       the folder index's gram table (lyric_index_db.h: every 1-, 2- and
//               3-character gram of the folded title and singer as one hex token, FTS5
//               rowids only), so that words of one and two characters need no scan either;
//   exact_keys  a hash of the folded title and of "title singer", for the exact ranks;
//   flags       whether its last lyrics are synced, or instrumental;
// and per gram token, the tracks that hold it (gram_counts), so that a search asks the
// rarest lists. Once every track is in, each token's list is copied out of the gram table
// into the posting lists (dump_postings.h, rare_lists.h), the exact keys into their rows
// (exact_buckets.h), and the build's tables dropped.
// A hit is only a candidate: the store checks it against the track's own text.
//
// The build reads the dump in batches of track ids; each batch commits with the last id
// it holds, so that a build cut short goes on from there at the next start; so does each
// step of the copy of the lists, with the last token it holds.

#include "store/query.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace yuesheng::service {

namespace sqlite {
class Database;
}

/// The index file of a dump: named from the dump's path, size and modification time, in
/// the per-user cache beside the folder's index (cacheDirectory()), or in
/// besideFolder when given.
std::filesystem::path dumpIndexPath(const std::filesystem::path& dump,
                                    const std::optional<std::filesystem::path>& besideFolder);

/// What tells one dump file from another: its path, size and modification time.
std::string dumpIdentity(const std::filesystem::path& dump);

/// The tokens whose lists hold every track that may hold every word of the query: of each
/// word the token fewest tracks hold (tracksOf: the gram_counts table), and of those the
/// matchTokens rarest, rarest first, since each further list costs more than its
/// candidates do. Empty when a word's token is in no track at all.
inline constexpr std::size_t matchTokens = 3;
std::vector<std::string>
selectiveTokens(const Query& query,
                const std::function<std::int64_t(const std::string&)>& tracksOf);
/// Their FTS5 query over the gram table, which serves until the lists are written.
std::string gramTableMatch(const std::vector<std::string>& tokens);

/// The hash the exact table keys a folded title, or "title singer", by.
std::int64_t exactKey(std::string_view folded);

/// What the index holds of one track: the keys of its exact ranks and its gram tokens
/// (sorted, each once); nullopt for a track with nothing to list it by (no title).
struct TrackIndexEntries {
    std::vector<std::int64_t> exactKeys;
    std::vector<std::string> grams;
};
std::optional<TrackIndexEntries> indexEntriesOf(std::string_view name, std::string_view artist,
                                                std::string_view album = {});

/// Bits of the flags table.
inline constexpr std::int64_t SyncedLyrics = 1;
inline constexpr std::int64_t Instrumental = 2;

/// Valid UTF-8: each byte that begins no well-formed sequence becomes U+FFFD.
std::string repairUtf8(std::string text);

/// Creates the index's tables in a new file, or checks that an existing one belongs to this
/// dump (identity: path, size and time). A file that does not is set aside (NAME.broken)
/// and a new one made. Answers the id the build has reached (0: none yet), or nullopt once
/// the index is complete.
std::optional<std::int64_t> openDumpIndex(const std::filesystem::path& indexFile,
                                          const std::string& identity,
                                          const std::function<void(const std::string&)>& log);

/// The format of the index this version builds, as its meta table's "format" says it.
std::string_view dumpIndexFormat();

/// Builds the index on a thread of its own from where it was left; stop() (also the
/// destructor) ends it after the batch it is in. A build the disk fails (full, read-only
/// for now) pauses, and goes on from its last committed batch once the disk takes writes
/// again (tried again after RetryDelay).
class DumpIndexBuilder {
  public:
    /// progress, when given, hears (tracks done, tracks in all) after every batch, in place
    /// of a log line every few seconds. threads: that fold the names (a served dump's build
    /// takes one, leaving the rest to the requests).
    DumpIndexBuilder(std::filesystem::path dump, std::filesystem::path indexFile,
                     std::int64_t fromId, std::size_t batchTracks,
                     std::function<void(const std::string&)> log, std::function<void()> whenBuilt,
                     std::function<void(std::int64_t, std::int64_t)> progress = {},
                     std::size_t threads = 1);
    ~DumpIndexBuilder();
    DumpIndexBuilder(const DumpIndexBuilder&) = delete;
    DumpIndexBuilder& operator=(const DumpIndexBuilder&) = delete;

    void stop();
    /// Until the build has ended: complete, stopped, or failed (and logged so).
    void wait();
    /// The build has ended (wait() returns at once).
    bool finished() const { return m_finished.load(std::memory_order_acquire); }

  private:
    /// Tries again after each failure of the disk.
    void keepBuilding();
    /// One try, from the last committed batch; resumed: after a failure of the disk.
    void run(bool resumed);
    /// The last step: the posting lists (lastId: about the greatest id). False when
    /// stopped before its end.
    bool finish(sqlite::Database& index, std::int64_t lastId);

    const std::filesystem::path m_dump, m_indexFile;
    const std::size_t m_batchTracks, m_threads;
    const std::function<void(const std::string&)> m_log;
    const std::function<void()> m_whenBuilt;
    const std::function<void(std::int64_t, std::int64_t)> m_progress;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::mutex m_stopMutex; // with m_stopped: a pause ends at stop()
    std::condition_variable m_stopped;
    std::thread m_thread;
};

} // namespace yuesheng::service
