/*
 * Builds the dump and the LRC files inside one temporary folder, then starts the service on both
 * and blocks until the dump is indexed, so that get() meets finished indexes.
 */
#include "support/dump_service.h"

#include "dump/dump_store.h"
#include "store/sqlite_db.h"
#include "support/stand_in_dump.h"

#include <stdexcept>

namespace yuesheng::test {

namespace fs = std::filesystem;

// m_folder has to be declared before m_cacheHome, whose initialiser uses its path.
DumpService::DumpService(long generatedTracks, std::string_view sql,
                         const std::map<std::string, std::string>& folderFiles)
    : m_cacheHome("XDG_CACHE_HOME", (m_folder.path() / "cache").string()) {
    const fs::path dump = m_folder.path() / "dump.sqlite";
    makeStandInDump(dump, generatedTracks);
    // The Database is a temporary, gone at the end of this statement, before the service is given
    // the file.
    service::sqlite::Database(dump, service::sqlite::OpenMode::ReadWrite).exec(std::string(sql));
    fs::create_directories(m_folder.path() / "lrc");
    for (const auto& [name, bytes] : folderFiles)
        m_folder.write("lrc/" + name, bytes);
    service::ServiceOptions o;
    o.folder = m_folder.path() / "lrc";
    o.upstream.reset();
    o.database = dump;
    m_local = std::make_unique<LocalLyricService>(o, [](const std::string&) {});
    if (!m_local->service().dump()->waitUntilIndexed(std::chrono::minutes(2)))
        throw std::runtime_error("the stand-in dump's index took over two minutes");
}

DumpService::~DumpService() = default;

httplib::Result DumpService::get(const std::string& target) {
    httplib::Client client("127.0.0.1", m_local->port());
    client.set_url_encode(false); // as written: httplib would send a '+' as %2B
    return client.Get(target);
}

} // namespace yuesheng::test
