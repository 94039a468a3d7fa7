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

BlockCache::BlockCache(std::size_t budgetBytes, std::size_t entryBytes) {
    const std::size_t parts = std::clamp<std::size_t>(budgetBytes / leastPartBytes, 1, maxParts);
    for (std::size_t i = 0; i < parts; ++i)
        m_parts.push_back(std::make_unique<Part>(budgetBytes / parts, entryBytes / parts));
    m_read = std::make_unique<std::atomic<std::int64_t>[]>(readSlots);
    for (std::size_t i = 0; i < readSlots; ++i)
        m_read[i].store(-1, std::memory_order_relaxed);
}

bool BlockCache::readBefore(std::int64_t block) {
    // Fibonacci hashing: neighbouring ids fall apart.
    const std::size_t slot =
        (static_cast<std::uint64_t>(block) * 0x9E3779B97F4A7C15ull) >> 52; // 4096 slots
    return m_read[slot].exchange(block, std::memory_order_relaxed) == block;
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
    // The room it holds, all of it: the content decompressed past it is the reader's.
    const std::size_t cost =
        prefix->roomBytes + prefix->starts.size() * sizeof(prefix->starts.front());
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

namespace {

// A zstd frame's header at most, and a zstd block's (ZSTD_FRAMEHEADERSIZE_MAX,
// ZSTD_blockHeaderSize).
constexpr std::size_t frameHeadBytes = 18, zstdBlockHeadBytes = 3;

} // namespace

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
        return entryAt(std::string_view(m_room.get(), m_written), m_entryBytes, m_starts, id);
    if (m_prefix)
        return entryAt(m_prefix->content, m_prefix->entryBytes, m_prefix->starts, id);
    return std::nullopt;
}

std::optional<TrackLyrics> BlockReader::lyrics(std::int64_t block, FramePieces& frame,
                                               std::int64_t id) {
    if (m_cache)
        if (const std::shared_ptr<const TrackLyrics> kept = m_cache->findEntry(block, id))
            return *kept;
    std::optional<TrackLyrics> found = read(block, frame, id);
    if (found && m_cache)
        m_cache->putEntry(block, id, *found);
    return found;
}

std::optional<TrackLyrics> BlockReader::read(std::int64_t block, FramePieces& frame,
                                             std::int64_t id) {
    if (block != m_block)
        open(block);
    if (std::optional<TrackLyrics> found = known(id))
        return found;
    if (m_reading ? m_whole : m_prefix && m_prefix->whole)
        return std::nullopt;
    try {
        if (!m_reading)
            startReading(frame);
        return readOn(block, frame, id);
    } catch (...) {
        m_block = -1; // read again from the start, if asked again
        m_reading = false;
        throw;
    }
}

void BlockReader::readFrame(FramePieces& frame, std::size_t end) {
    if (end <= m_frame.size())
        return;
    if (end > m_frameBytes)
        throw ZstdError("a damaged block: its frame ends early");
    const std::size_t from = m_frame.size();
    m_frame.resize(end);
    frame.read(from, end - from, m_frame.data() + from);
}

void BlockReader::startReading(FramePieces& frame) {
    m_reading = false;
    m_frameBytes = frame.size();
    m_frame.clear();
    m_frameAt = 0;
    // Enough for the frame's header, which tells the room its content takes.
    readFrame(frame,
              frame.atHand() ? m_frameBytes : std::min<std::size_t>(m_frameBytes, frameHeadBytes));
    const std::size_t bytes = m_decompress.declaredSize(m_frame, maxBlockBytes);
    m_kept = m_cache && m_cache->readBefore(m_block);
    // Not zeroed: only what the frame writes is read. A room the cache keeps is made at its
    // size; else the reader's own again, made larger when it is too small.
    m_room.reset();
    if (m_kept) {
        m_room = std::make_shared_for_overwrite<char[]>(std::max<std::size_t>(bytes, 1));
        m_roomBytes = bytes;
    } else {
        if (!m_own || m_ownBytes < bytes) {
            m_own.reset();
            m_own = std::make_shared_for_overwrite<char[]>(std::max<std::size_t>(bytes, 1));
            m_ownBytes = bytes;
        }
        m_room = m_own;
        m_roomBytes = m_ownBytes;
    }
    m_written = 0;
    m_whole = false;
    m_entryBytes = 0;
    m_starts.clear();
    m_decompress.startInPlace(m_room.get(), bytes);
    m_reading = true;
}

std::optional<TrackLyrics> BlockReader::readOn(std::int64_t block, FramePieces& frame,
                                               std::int64_t id) {
    std::optional<TrackLyrics> found;
    while (!found) {
        // The entries that are whole by now, each looked at once.
        const std::string_view content(m_room.get(), m_written);
        while (const std::optional<std::size_t> end = entryEnd(content, m_entryBytes)) {
            const std::string_view entry = content.substr(m_entryBytes, *end - m_entryBytes);
            std::size_t at = 0;
            m_starts.emplace_back(static_cast<std::int64_t>(readVarint(entry, at)), m_entryBytes);
            m_entryBytes = *end;
            if ((found = findEntry(entry, id)))
                break;
        }
        const std::size_t want = m_decompress.wanted();
        if (found || want == 0)
            break;
        // With the next zstd block's header: one read of the frame a block.
        readFrame(frame, std::min(m_frameBytes, m_frameAt + want + zstdBlockHeadBytes));
        if (m_frameAt + want > m_frame.size())
            throw ZstdError("a damaged block: its frame ends early");
        m_written = m_decompress.give(std::string_view(m_frame).substr(m_frameAt, want));
        m_frameAt += want;
    }
    const bool ended = m_decompress.wanted() == 0;
    if (!found && ended && m_entryBytes != m_written)
        throw std::runtime_error("a damaged lyrics block");
    // Whole also when the entry found is the last.
    m_whole = ended && m_entryBytes == m_written;
    if (!m_kept)
        return found;
    auto prefix = std::make_shared<BlockPrefix>();
    prefix->room = m_room;
    prefix->roomBytes = m_roomBytes;
    prefix->content = std::string_view(m_room.get(), m_entryBytes);
    prefix->entryBytes = m_entryBytes;
    prefix->whole = m_whole;
    prefix->starts = m_starts;
    if (prefix->whole)
        m_reading = false; // nothing is left to read: the prefix answers from now on
    m_prefix = prefix;
    m_cache->put(block, std::move(prefix));
    return found;
}

} // namespace yuesheng::service
