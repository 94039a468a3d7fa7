// The indexer's own file: where it is kept, a temporary one for the rest of the run when
// its place takes no more, and the same file made again when it was removed or replaced
// while served. In both, the new file is a copy of what the index holds, so that searches
// answer all they did before, at once.

#include "folder/lyric_index_indexer.h"

#include "store/index_file.h"

#include <system_error>

namespace yuesheng::service {

namespace fs = std::filesystem;

fs::path LyricIndex::Indexer::indexFile() const {
    std::lock_guard lock(m_fileMutex);
    return m_indexFile;
}

void LyricIndex::Indexer::goOnIn(const fs::path& file) {
    // Made beside it and renamed into place, so that a reader opens a whole file or none.
    const fs::path made = file.string() + ".new";
    try {
        m_writer->db().copyInto(made);
    } catch (...) {
        removeIndexFile(made);
        throw;
    }
    // A WAL left at the name (of the file that went) would be read as the new file's.
    removeIndexFile(file);
    fs::rename(made, file);
    bool created = false;
    m_writer = std::make_unique<folder_index::IndexWriter>(
        folder_index::openForWriting(file, folder_index::folderKey(m_folder), m_log, created));
    {
        std::lock_guard lock(m_fileMutex);
        m_indexFile = file;
    }
    m_writes.fetch_add(1, std::memory_order_release);
    m_onNewFile();
}

void LyricIndex::Indexer::keepFile() {
    if (!m_writer->db().fileMoved())
        return;
    const fs::path file = indexFile();
    std::error_code ec;
    const bool replaced = fs::exists(file, ec);
    m_log("the index " + file.string() + (replaced ? " was replaced" : " was removed") +
          " while served; making it again from what it holds");
    if (replaced)
        setAside(file, m_log);
    goOnIn(file);
}

bool LyricIndex::Indexer::leavePlace(const sqlite::SqliteError& why) {
    if (m_temporary || !why.storageFault())
        return false;
    auto temporary = std::make_unique<TemporaryIndexFile>("folder");
    const fs::path place = indexFile();
    try {
        goOnIn(temporary->path());
    } catch (const std::exception& e) {
        if (!m_stayLogged)
            m_log("the index " + place.string() + " takes no more (" + why.what() +
                  ") and cannot be moved to " + temporary->path().string() + " (" + e.what() +
                  "); trying again every few seconds");
        m_stayLogged = true;
        return false;
    }
    m_temporary = std::move(temporary);
    m_log("the index " + place.string() + " takes no more (" + why.what() + "); going on in " +
          m_temporary->path().string() + " for this run");
    return true;
}

} // namespace yuesheng::service
