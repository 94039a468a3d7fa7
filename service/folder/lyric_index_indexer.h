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

    const std::filesystem::path& indexFile() const { return m_indexFile; }
    bool waitUntilCurrent(std::chrono::milliseconds timeout);
    /// A reader found the file damaged: the thread sets it aside and rebuilds.
    void rebuild();

    static constexpr auto firstPassBudget = std::chrono::milliseconds(1000);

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
    void wake();
    void markCurrent(bool current);

    const std::filesystem::path m_folder;
    std::filesystem::path m_indexFile;
    std::unique_ptr<TemporaryIndexFile> m_temporary; // m_indexFile when set
    const folder_index::Log m_log;
    const std::function<void()> m_onNewFile;
    std::unique_ptr<folder_index::IndexWriter> m_writer;
    bool m_folderFailureLogged = false;

    int m_wakeFd = -1; // an eventfd: stop or rebuild
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_rebuild{false};
    std::mutex m_currentMutex;
    std::condition_variable m_currentChanged;
    bool m_current = false;
    std::thread m_thread;
};

} // namespace yuesheng::service
