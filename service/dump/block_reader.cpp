#include "dump/block_reader.h"

#include "dump/store_file.h"
#include "store/sqlite_db.h"

namespace yuesheng::service {

std::shared_ptr<const ZstdDictionary> loadDictionary(sqlite::Database& store,
                                                     std::string_view schema, int level) {
    sqlite::Statement get =
        store.prepare("SELECT data FROM " + std::string(schema) + ".dictionary WHERE id = 1");
    return std::make_shared<ZstdDictionary>(get.step() ? get.columnText(0) : std::string(), level);
}

BlockReader::BlockReader(std::shared_ptr<const ZstdDictionary> dictionary)
    : m_decompress(std::move(dictionary)) {}

std::size_t BlockReader::maxBytes() {
    return maxBlockBytes;
}

} // namespace yuesheng::service
