#pragma once
// The thread that keeps a LyricIndex up to date: passes over the folder and inotify.
// Only LyricIndex uses it.

#include "folder/lyric_index.h"
#include "folder/lyric_index_db.h"
#include "store/index_file.h"

namespace yuesheng::service {

class LyricIndex::Indexer {
  public:
    /// Opens (or makes) the index file and, when it starts empty, reads the folder into it
    /// for up to firstPassBudget; then starts the thread. onNewFile is called from the
    /// thread after the index file was set aside and made anew (readers must reopen).
    Indexer(std::filesystem::path folder, std::filesystem::path indexFile, folder_index::Log log,
            std::function<void()> onNewFile);
    ~Indexer();
    Indexer(const Indexer&) = delete;
    Indexer& operator=(const Indexer&) = delete;

    /// Any thread.
    std::filesystem::path indexFile() const;
    /// Commits of this indexer so far (any thread): a state read while it stayed the same is
    /// still what this process wrote last.
    std::uint64_t writes() const { return m_writes.load(std::memory_order_acquire); }
    bool waitUntilCurrent(std::chrono::milliseconds timeout);
    /// A reader found the file damaged: the thread sets it aside and rebuilds.
    void rebuild();
    /// A reader could not open the file: the thread looks whether it is still there (it
    /// also does every fileCheckTime).
    void checkFile() { wake(); }

    static constexpr auto firstPassBudget = std::chrono::milliseconds(1000);
    static constexpr auto fileCheckTime = std::chrono::milliseconds(2000);

  private:
    enum class PassResult { Done, FolderUnreadable, Stopped };
    struct Stats {
        std::size_t unreadable = 0; ///< files to try again
    };

    void run();
    PassResult pass(std::chrono::steady_clock::time_point deadline, Stats& stats);
    void refreshNames(std::vector<std::string> names, Stats& stats);
    /// Brings one entry up to date: read again, kept, or removed.
    void refresh(const std::string& name, const std::optional<folder_index::KnownEntry>& known,
                 Stats& stats);
    void openFile();
    // The index's own file (lyric_index_file.cpp): where it is kept, and what is done when
    // it goes or its place takes no more.
    /// Goes on in file, a copy of what the index holds now; readers reopen there. Throws
    /// when file's place cannot take it.
    void goOnIn(const std::filesystem::path& file);
    /// When the file was removed or replaced while served, makes it again from what the
    /// index holds.
    void keepFile();
    /// The index's place failed a write (full, read-only): on in a temporary file for the
    /// rest of the run, where one can be had; false when none.
    bool leavePlace(const sqlite::SqliteError& why);
    void wake();
    void markCurrent(bool current);

    const std::filesystem::path m_folder;
    mutable std::mutex m_fileMutex; // guards m_indexFile, which the thread may change
    std::filesystem::path m_indexFile;
    std::unique_ptr<TemporaryIndexFile> m_temporary; // m_indexFile when set
    const folder_index::Log m_log;
    const std::function<void()> m_onNewFile;
    std::unique_ptr<folder_index::IndexWriter> m_writer;
    bool m_folderFailureLogged = false;
    bool m_stayLogged = false; // that no temporary file could be had

    int m_wakeFd = -1; // an eventfd: stop or rebuild
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_rebuild{false};
    std::atomic<std::uint64_t> m_writes{0};
    std::mutex m_currentMutex;
    std::condition_variable m_currentChanged;
    bool m_current = false;
    std::thread m_thread;
};

} // namespace yuesheng::service
