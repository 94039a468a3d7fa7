#include "dump/block_reader.h"

#include "dump/store_file.h"
#include "store/sqlite_db.h"

#include <algorithm>

namespace yuesheng::service {

std::shared_ptr<const ZstdDictionary> loadDictionary(sqlite::Database& store,
                                                     std::string_view schema, int level) {
    sqlite::Statement get =
        store.prepare("SELECT data FROM " + std::string(schema) + ".dictionary WHERE id = 1");
    return std::make_shared<ZstdDictionary>(get.step() ? get.columnText(0) : std::string(), level);
}

namespace {

// Content decompressed a piece at a time: about a zstd block of a frame made so.
constexpr std::size_t readStep = 4096;

} // namespace

BlockCache::BlockCache(std::size_t budgetBytes, std::size_t entryBytes) {
    const std::size_t parts = std::clamp<std::size_t>(budgetBytes / leastPartBytes, 1, maxParts);
    for (std::size_t i = 0; i < parts; ++i)
        m_parts.push_back(std::make_unique<Part>(budgetBytes / parts, entryBytes / parts));
}

BlockCache::Part& BlockCache::partOf(std::int64_t block) {
    return *m_parts[static_cast<std::uint64_t>(block) % m_parts.size()];
}

std::shared_ptr<const BlockPrefix> BlockCache::find(std::int64_t block) {
    Part& p = partOf(block);
    std::lock_guard lock(p.mutex);
    const auto* hit = p.cache.find(block);
    return hit ? *hit : nullptr;
}

void BlockCache::put(std::int64_t block, std::shared_ptr<const BlockPrefix> prefix) {
    const std::size_t cost =
        prefix->content.size() + prefix->starts.size() * sizeof(prefix->starts.front());
    Part& p = partOf(block);
    std::lock_guard lock(p.mutex);
    if (const auto* have = p.cache.find(block); have && (*have)->entryBytes >= prefix->entryBytes)
        return;
    p.cache.put(block, std::move(prefix), cost);
}

namespace {

// Beside the lyrics' texts: the entry, the cache's list and hash nodes and the heap's
// bookkeeping.
constexpr std::size_t entryKeptBytes = 160;

} // namespace

std::shared_ptr<const TrackLyrics> BlockCache::findEntry(std::int64_t block, std::int64_t id) {
    Part& p = partOf(id);
    std::lock_guard lock(p.mutex);
    const auto* hit = p.entries.find(id);
    if (!hit || (*hit)->block != block)
        return nullptr;
    return {*hit, &(*hit)->lyrics};
}

void BlockCache::putEntry(std::int64_t block, std::int64_t id, const TrackLyrics& lyrics) {
    auto entry = std::make_shared<const Entry>(Entry{block, lyrics});
    const std::size_t cost = entryKeptBytes + (lyrics.plain ? lyrics.plain->capacity() : 0) +
                             (lyrics.synced ? lyrics.synced->capacity() : 0);
    Part& p = partOf(id);
    std::lock_guard lock(p.mutex);
    p.entries.put(id, std::move(entry), cost);
}

BlockReader::BlockReader(std::shared_ptr<const ZstdDictionary> dictionary,
                         std::shared_ptr<BlockCache> cache)
    : m_decompress(std::move(dictionary)), m_cache(std::move(cache)) {}

void BlockReader::open(std::int64_t block) {
    m_block = block;
    m_prefix = m_cache ? m_cache->find(block) : nullptr;
    m_reading = false;
}

namespace {

// The entry of id among starts (the first, as a walk from the block's start would find).
std::optional<TrackLyrics> entryAt(std::string_view content, std::size_t entryBytes,
                                   const std::vector<std::pair<std::int64_t, std::size_t>>& starts,
                                   std::int64_t id) {
    for (std::size_t k = 0; k < starts.size(); ++k)
        if (starts[k].first == id) {
            const std::size_t end = k + 1 < starts.size() ? starts[k + 1].second : entryBytes;
            return findEntry(content.substr(starts[k].second, end - starts[k].second), id);
        }
    return std::nullopt;
}

} // namespace

std::optional<TrackLyrics> BlockReader::known(std::int64_t id) const {
    if (m_reading)
        return entryAt(m_content, m_entryBytes, m_starts, id);
    if (m_prefix)
        return entryAt(m_prefix->content, m_prefix->entryBytes, m_prefix->starts, id);
    return std::nullopt;
}

void BlockReader::startReading(std::string_view frame) {
    m_reading = false;
    m_frame.assign(frame);
    m_content.clear();
    m_entryBytes = 0;
    m_starts.clear();
    m_decompress.start(m_frame, maxBlockBytes);
    m_reading = true;
}

std::optional<TrackLyrics> BlockReader::readOn(std::int64_t block, std::int64_t id) {
    std::optional<TrackLyrics> found;
    bool more = true;
    try {
        while (!found) {
            // The entries that are whole by now, each looked at once.
            while (const std::optional<std::size_t> end = entryEnd(m_content, m_entryBytes)) {
                const std::string_view entry =
                    std::string_view(m_content).substr(m_entryBytes, *end - m_entryBytes);
                std::size_t at = 0;
                m_starts.emplace_back(static_cast<std::int64_t>(readVarint(entry, at)),
                                      m_entryBytes);
                m_entryBytes = *end;
                if ((found = findEntry(entry, id)))
                    break;
            }
            if (found || !more)
                break;
            more = m_decompress.next(m_content, readStep);
        }
    } catch (...) {
        m_block = -1; // read again from the start, if asked again
        m_reading = false;
        throw;
    }
    if (!found && m_entryBytes != m_content.size()) {
        m_block = -1;
        m_reading = false;
        throw std::runtime_error("a damaged lyrics block");
    }
    auto prefix = std::make_shared<BlockPrefix>();
    prefix->content = m_content.substr(0, m_entryBytes);
    prefix->entryBytes = m_entryBytes;
    prefix->whole = !more && m_entryBytes == m_content.size();
    prefix->starts = m_starts;
    if (prefix->whole)
        m_reading = false; // nothing is left to read: the prefix answers from now on
    m_prefix = prefix;
    if (m_cache)
        m_cache->put(block, std::move(prefix));
    return found;
}

} // namespace yuesheng::service
