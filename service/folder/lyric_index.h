#pragma once
// The index of a folder of LRC files (its top level), kept in one SQLite file (see
// lyric_index_db.h) so that a restart answers at once from what the last run indexed.
//
// A thread of the index's own keeps it up to date: at start a pass over the folder's
// entries that re-reads only files whose stamp (size, mtime, ctime, inode) moved, then
// change notification (inotify; a pass every few seconds where there is none). A folder
// that cannot be read changes nothing in the index (the last good state stays, the pass is
// tried again later); a file that could not be read is tried again; a file that is no LRC
// text is reported once and read again when it changes. Each file gets an id of the index's
// own, kept for as long as the file keeps its name; the LRC link names a file only by it.
// The folder's files are only ever read.
//
// Thread-safe: any number of searches and reads at once, each on a connection of its own;
// none waits on indexing.
//
// The room folder/ holds this index, its SQLite file (lyric_index_db.h), its indexer
// (lyric_index_indexer.h) with its view of the folder (folder_listing.h), and the LRC file
// reader (lrc_file.h). It uses store/ and core.

#include "folder/lrc_file.h"
#include "store/query.h"
#include "store/reader_pool.h"
#include "store/song_store.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yuesheng::service {

struct IndexedSong {
    int id = 0;
    std::string title;  ///< UTF-8
    std::string singer; ///< UTF-8
    std::string fileName;
};

struct SongMatch {
    IndexedSong song;
    MatchRank rank;
};

struct StoredLrc {
    std::string bytes; ///< as stored in the file
    Charset charset;
};

class LyricIndex : public SongStore {
  public:
    /// Files larger than this are skipped.
    static constexpr std::uintmax_t maxFileBytes = 1 << 20;
    /// The most matches a search answers.
    static constexpr std::size_t maxMatches = 100;
    /// How long a look that found the index empty answers for it, at most.
    static constexpr auto emptyRecheck = std::chrono::milliseconds(1000);

    /// Opens the index of folder in indexFile (empty: the per-user cache's, see
    /// folder_index::defaultIndexFile) and starts keeping it up to date. When the index
    /// starts empty, the folder is read here for up to a second, then on in the
    /// background. log receives one line per skipped file or unreadable folder (default:
    /// stderr).
    explicit LyricIndex(std::filesystem::path folder,
                        std::function<void(const std::string&)> log = {},
                        std::filesystem::path indexFile = {});
    ~LyricIndex() override;
    LyricIndex(const LyricIndex&) = delete;
    LyricIndex& operator=(const LyricIndex&) = delete;

    /// Matches best first: rank, then title, singer and file name. StoreUnavailable when
    /// the index cannot be read (as every call below but size()).
    std::vector<SongMatch> search(const Query& query);
    /// The bytes of the file with this id, read now; nullopt for an unknown id or a file
    /// that is gone, grew too large, is no regular file or is no longer LRC text.
    std::optional<StoredLrc> lrc(int id);
    /// Songs in the index now (0 when it cannot be read).
    std::size_t size();

    // SongStore: the folder's songs, each with synced lyrics.
    std::vector<FoundSong> search(const Query& query, std::size_t limit) override;
    std::optional<SongRecord> record(std::int64_t id) override;
    std::optional<SongLyrics> lyrics(std::int64_t id) override;

    /// The index file in use (a temporary one when the given one cannot be written).
    std::filesystem::path indexFile() const;
    /// Waits until the indexer has gone over the whole folder once and has no change
    /// waiting; false when that took longer than timeout.
    bool waitUntilCurrent(std::chrono::milliseconds timeout);

  private:
    struct Reader;
    class Indexer;
    ReaderPool<Reader>::Lease reader() { return m_readers.take(); }
    void noteError(const std::exception& e);
    /// True when the index held no song at its last look, which is still good: no commit of
    /// the indexer since, and not older than emptyRecheck (another process may write the
    /// file too). An empty folder is searched without a read of the file.
    bool knownEmpty();
    [[noreturn]] void unreadable(const std::exception& e);

    const std::filesystem::path m_folder;
    const std::filesystem::path m_indexFile;
    const std::function<void(const std::string&)> m_log;

    ReaderPool<Reader> m_readers; // a new index file makes the open ones stale
    std::atomic<bool> m_errorLogged{false};
    // The last look: (the indexer's writes then + 1) * 2, plus 1 when it was empty; 0 none.
    std::atomic<std::uint64_t> m_looked{0};
    std::atomic<std::int64_t> m_lookedAt{0}; // steady clock ticks
    std::unique_ptr<Indexer> m_indexer;
};

} // namespace yuesheng::service
