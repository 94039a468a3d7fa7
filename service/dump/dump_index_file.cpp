// The dump store's index file: in its place, else in a temporary file for the run; and,
// once complete, made again from what a reader still holds when it was removed or replaced
// while served (the readers open answer from the file they have meanwhile).

#include "dump/dump_reader.h"
#include "store/index_file.h"

#include <system_error>

namespace yuesheng::service {

namespace fs = std::filesystem;

std::optional<std::int64_t> DumpStore::openIndex(const std::string& identity) {
    try {
        return openDumpIndex(m_options.indexFile, identity, m_log);
    } catch (const std::exception& e) {
        m_temporaryIndex = std::make_unique<TemporaryIndexFile>("dump");
        m_log("cannot keep the index of " + m_options.dump.string() + " in " +
              m_options.indexFile.string() + " (" + e.what() + "); indexing into " +
              m_temporaryIndex->path().string() + " for this run");
        m_options.indexFile = m_temporaryIndex->path();
    }
    try {
        return openDumpIndex(m_options.indexFile, identity, m_log);
    } catch (const std::exception& e) {
        throw DumpIndexError("cannot keep an index of " + m_options.dump.string() + ": " +
                             e.what());
    }
}

ReaderPool<DumpStore::Reader>::Lease DumpStore::reader() {
    ReaderPool<Reader>::Lease r = m_readers.take();
    // A stat: what it costs to notice at once.
    if (!m_compact && r->db.fileMoved("ix") && waitUntilIndexed(std::chrono::milliseconds(0)) &&
        !m_remaking.exchange(true)) {
        if (m_remaker.joinable())
            m_remaker.join(); // the one before, done
        m_remaker = std::thread([this] { remakeIndex(); });
    }
    return r;
}

void DumpStore::remakeIndex() {
    const fs::path file = m_options.indexFile;
    const fs::path made = file.string() + ".new";
    try {
        const auto r = m_readers.take();
        if (r->db.fileMoved("ix")) {
            std::error_code ec;
            const bool replaced = fs::exists(file, ec);
            m_log("the index " + file.string() + (replaced ? " was replaced" : " was removed") +
                  " while served; making it again from what it holds");
            r->db.copyInto(made, "ix");
            if (replaced)
                setAside(file, m_log);
            // A WAL left at the name (of the file that went) would be read as the new file's.
            removeIndexFile(file);
            fs::rename(made, file);
        }
    } catch (const std::exception& e) {
        removeIndexFile(made);
        m_log("cannot make the index " + file.string() + " again: " + e.what());
    }
    m_readers.reset(); // the next readers open the new file
    m_remaking = false;
}

} // namespace yuesheng::service
