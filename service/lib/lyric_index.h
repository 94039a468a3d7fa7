#pragma once
// The index of a folder of LRC files (its top level). Each file gets an id of the index's
// own, kept for as long as the file keeps its name; the LRC link names a file only by that
// id. The index notices added, removed and changed files without a restart: every search
// looks at the folder's modification time (one stat) and rescans when it moved, or for a
// few seconds after a file was last written, since a copy in progress changes its file
// but not the folder. A rescan re-reads only files whose size or time changed.
//
// Thread-safe: searches and reads run concurrently; one rescan at a time, on the thread of
// the request that noticed the change, while the others go on with the previous listing.

#include "lib/lrc_file.h"
#include "lib/query.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class LyricIndex {
  public:
    /// Files larger than this are skipped.
    static constexpr std::uintmax_t maxFileBytes = 1 << 20;
    /// The most matches a search answers.
    static constexpr std::size_t maxMatches = 100;

    /// log receives one line per skipped file or unreadable folder (default: stderr).
    explicit LyricIndex(std::filesystem::path folder,
                        std::function<void(const std::string&)> log = {});
    ~LyricIndex();
    LyricIndex(const LyricIndex&) = delete;
    LyricIndex& operator=(const LyricIndex&) = delete;

    /// Matches best first: rank, then title, singer and file name.
    std::vector<SongMatch> search(const Query& query);
    /// The bytes of the file with this id, read now; nullopt for an unknown id or a file
    /// that is gone, grew too large or is no longer LRC text.
    std::optional<StoredLrc> lrc(int id);
    /// Songs in the index now (after a rescan if the folder changed).
    std::size_t size();

  private:
    struct Entry;
    struct Snapshot;
    std::shared_ptr<const Snapshot> current();
    void rescan(const Snapshot& previous);

    const std::filesystem::path m_folder;
    const std::function<void(const std::string&)> m_log;
    std::mutex m_snapshotMutex; // guards m_snapshot
    std::shared_ptr<const Snapshot> m_snapshot;
    std::mutex m_scanMutex; // one rescan at a time; guards m_ids and m_nextId
    std::map<std::string, int> m_ids;
    int m_nextId = 1;
};

} // namespace yuesheng::service
