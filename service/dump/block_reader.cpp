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

std::shared_ptr<const std::string> BlockCache::find(std::int64_t block) {
    std::lock_guard lock(m_mutex);
    const auto* hit = m_cache.find(block);
    return hit ? *hit : nullptr;
}

void BlockCache::put(std::int64_t block, std::shared_ptr<const std::string> content) {
    const std::size_t cost = content->size();
    std::lock_guard lock(m_mutex);
    m_cache.put(block, std::move(content), cost);
}

BlockReader::BlockReader(std::shared_ptr<const ZstdDictionary> dictionary,
                         std::shared_ptr<BlockCache> cache)
    : m_decompress(std::move(dictionary)), m_cache(std::move(cache)) {}

std::shared_ptr<const std::string> BlockReader::decompressed(std::int64_t block,
                                                             std::string_view frame) {
    auto content = std::make_shared<std::string>();
    m_decompress.decompress(frame, *content, maxBlockBytes);
    if (m_cache)
        m_cache->put(block, content);
    return content;
}

} // namespace yuesheng::service
