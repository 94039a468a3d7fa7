/*
 * Keeps tracks in a SQLite table whose rows are blocks of ascending ids, and reads them back one
 * track at a time. A read tries the block held last, then the shared cache, then the table, and a
 * block read from the table is parsed and offered to the cache. put() and remove() gather changed
 * blocks in memory until flush() writes them, split where they grew. A count of writes ties both
 * sides: the cache serves blocks of one count, and forget() moves it on by a log of changed keys,
 * or empties it when the log falls short.
 */
#include "dump/track_table.h"

#include "dump/dump_index.h"
#include "dump/page_room.h"
#include "store/query.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace yuesheng::service {

// The numbers before the split are already packed in bits and stay raw; the texts alone go through
// zstd. readStoredTracks() undoes this.
std::string storedTracks(ZstdCompressor& compress, std::string_view content) {
    const std::size_t at = textsAt(content);
    return std::string(content.substr(0, at)) + compress.compress(content.substr(at));
}

void readStoredTracks(ZstdDecompressor& decompress, std::string_view stored, std::string& content,
                      std::string& texts) {
    // The raw head is the same in the stored form as in the content, so textsAt() finds the same
    // split in both and no length needs storing.
    const std::size_t at = textsAt(stored);
    // Tracks are a few dozen bytes each: a block of them is far below this bound.
    decompress.decompress(stored.substr(at), texts, 16 << 20);
    // content and texts are the caller's buffers, overwritten on each call, so a loop over many
    // blocks can reuse their memory. stored must not point into either of them.
    content.clear();
    content.reserve(at + texts.size());
    content.append(stored.substr(0, at)).append(texts);
}

namespace {

// The length of SQLite's varint: 7 bits a byte, and 8 in the ninth, which is why the loop stops at
// 9. So 127 takes 1 byte, 128 takes 2 and 16384 takes 3. A negative key, cast to unsigned, takes
// all 9.
std::size_t varintBytes(std::uint64_t v) {
    std::size_t n = 1;
    for (; n < 9 && v >= (std::uint64_t{1} << (7 * n)); ++n) {
    }
    return n;
}

// A page's header in a table's leaf, and each cell's pointer.
constexpr std::size_t leafHeader = 8, cellPointer = 2;

} // namespace

namespace {

// The record (id is the row's key, kept as a NULL): its header's size, the columns' types,
// the count of tracks (0 and 1 in the type alone), the data.
std::size_t payloadBytes(std::size_t tracks, std::size_t dataBytes) {
    // SQLite stores an integer in the fewest bytes that hold it with its sign, hence the steps at
    // 127 and 32767.
    const std::size_t count = tracks <= 1 ? 0 : tracks <= 127 ? 1 : tracks <= 32767 ? 2 : 3;
    // The three ones are the header's size, the NULL's type and the count's type; a blob of n
    // bytes has the type 2n + 12. For 32 tracks in 1000 bytes: the type 2012 takes 2 bytes and the
    // count 1, so the payload is 3 + 2 + 1 + 1000 = 1006.
    return 1 + 1 + 1 + varintBytes(2 * dataBytes + 12) + count + dataBytes;
}

} // namespace

std::size_t TrackPageFill::cellBytes(std::int64_t key, std::size_t tracks,
                                     std::size_t dataBytes) const {
    const std::size_t payload = payloadBytes(tracks, dataBytes);
    // A cell of a table's leaf is the payload's length, the row's key, then the payload. A payload
    // of 1006 bytes under key 5000 makes 2 + 2 + 1006 = 1010.
    return varintBytes(payload) + varintBytes(static_cast<std::uint64_t>(key)) + payload;
}

void TrackPageFill::newPage() {
    m_free = m_usable - leafHeader;
}

bool TrackPageFill::fits(std::int64_t key, std::size_t tracks, std::size_t dataBytes) const {
    // Past a page less 35 bytes, a row's payload would overflow onto pages of its own.
    return cellBytes(key, tracks, dataBytes) + cellPointer <= m_free &&
           payloadBytes(tracks, dataBytes) + 35 <= m_usable;
}

std::size_t TrackPageFill::room(std::int64_t key, std::size_t tracks) const {
    // Both conditions in fits() only get harder as n grows, so there is one largest n to search
    // for. The answer is for the page as filled so far, and is smaller after each add() to the
    // same page.
    return mostThatFits(m_usable, [&](std::size_t n) { return fits(key, tracks, n); });
}

void TrackPageFill::add(std::int64_t key, std::size_t tracks, std::size_t dataBytes) {
    if (!fits(key, tracks, dataBytes))
        newPage();
    // A row too large even for an empty page would take the unsigned m_free below zero; the min
    // leaves 0 instead, so the next row opens a new page.
    m_free -= std::min(m_free, cellBytes(key, tracks, dataBytes) + cellPointer);
}

TrackNames loadTrackNames(sqlite::Database& db, std::string_view schema, std::string_view table,
                          const std::shared_ptr<const ZstdDictionary>& dictionary) {
    TrackNames names(false);
    ZstdDecompressor decompress(dictionary);
    sqlite::Statement get = db.prepare("SELECT id, data FROM " + std::string(schema) + "." +
                                       std::string(table) + " ORDER BY id");
    std::string content;
    while (get.step()) {
        // A row's id is the number of its first name, and numbers start at 1: after 1000 names the
        // next row must be 1001. A missing piece would otherwise shift the numbers of all names
        // after it, and tracks would be shown with other artists or albums.
        if (get.columnInt(0) != static_cast<std::int64_t>(names.size()) + 1)
            throw std::runtime_error("the store's " + std::string(table) + " have a gap at " +
                                     std::to_string(names.size() + 1));
        // A piece of names is some KiB.
        decompress.decompress(get.columnView(1), content, 64 << 20);
        unpackNames(content, names);
    }
    names.settle();
    return names;
}

std::string storedNamesPiece(ZstdCompressor& compress, const TrackNames& names, std::size_t k) {
    // The first number of the piece that holds name k. Were namesPiece 100, k = 100 would give 1
    // and k = 101 would give 101. k must be at least 1, as 0 stands for no name and would wrap
    // around here.
    const std::size_t first = (k - 1) / namesPiece * namesPiece + 1;
    return compress.compress(
        packNames(names, first, std::min(first + namesPiece, names.size() + 1)));
}

// Writes the whole piece that name k lies in, under its first number, which is the key that
// loadTrackNames() checks for. Names added to the last piece thus replace its row rather than add
// one.
void storeNamesPiece(sqlite::Database& db, std::string_view table, ZstdCompressor& compress,
                     const TrackNames& names, std::size_t k) {
    const std::size_t first = (k - 1) / namesPiece * namesPiece + 1;
    sqlite::Statement put =
        db.prepare("INSERT OR REPLACE INTO " + std::string(table) + " VALUES (?1, ?2)");
    put.bind(1, static_cast<std::int64_t>(first))
        .bindBlob(2, storedNamesPiece(compress, names, k))
        .run();
}

std::shared_ptr<const TrackDictionary> loadTrackDictionary(sqlite::Database& db,
                                                           std::string_view schema, int level) {
    sqlite::Statement get =
        db.prepare("SELECT data FROM " + std::string(schema) + ".track_dictionary WHERE id = 1");
    auto d = std::make_shared<TrackDictionary>();
    // A block of tracks is a few KiB.
    d->zstd = std::make_shared<ZstdDictionary>(get.step() ? get.columnText(0) : std::string(),
                                               level, 4 * 1024);
    // The names' pieces are compressed with the dictionary too, so d->zstd has to be set before
    // either list is loaded.
    d->artists =
        std::make_shared<const TrackNames>(loadTrackNames(db, schema, "track_artists", d->zstd));
    d->albums =
        std::make_shared<const TrackNames>(loadTrackNames(db, schema, "track_albums", d->zstd));
    return d;
}

// Keeps four texts end to end in one string: title, singer, then the folded form of each. m_end
// holds where each one ends: lengths of 5, 3, 5 and 3 give 5, 8, 13 and 16, and a text begins
// where the one before it ends. The texts are repaired before they are folded, so both forms come
// from valid UTF-8.
TrackForms::TrackForms(const TrackView& track) {
    const std::string title = repairUtf8(std::string(track.name));
    const std::string singer = repairUtf8(std::string(track.artist));
    const std::string folded[] = {foldedText(title), foldedText(singer)};
    m_text.reserve(title.size() + singer.size() + folded[0].size() + folded[1].size());
    std::size_t i = 0;
    for (const std::string_view p : {std::string_view(title), std::string_view(singer),
                                     std::string_view(folded[0]), std::string_view(folded[1])}) {
        m_text += p;
        m_end[i++] = static_cast<std::uint32_t>(m_text.size());
    }
}

// The slots own what they point to, and a slot never filled is null, which delete accepts. Relaxed
// loads are enough, since no other thread may still use a block that is being destroyed.
TrackBlockCache::Block::~Block() {
    for (std::atomic<const TrackForms*>& f : m_forms)
        delete f.load(std::memory_order_relaxed);
    for (std::atomic<const std::string*>& a : m_albums)
        delete a.load(std::memory_order_relaxed);
}

// content has to be filled before this and left unchanged after it, because packed gives out views
// into it. Without a dictionary the block is parsed with no lists of names.
void TrackBlockCache::Block::parse(const TrackDictionary* d) {
    if (d)
        packed.parse(content, d->artists, d->albums);
    else
        packed.parse(content);
    // A vector of atomics cannot be resized, as atomics do not move, so a new one of the right
    // size takes its place, with all slots null.
    m_forms = std::vector<std::atomic<const TrackForms*>>(packed.size());
    m_albums = std::vector<std::atomic<const std::string*>>(packed.size());
}

// Makes a track's forms the first time they are asked for, without a lock. Two threads may both
// make them: the exchange lets one pointer in, and the other thread's copy is freed by its
// unique_ptr. The reference lives as long as the block.
const TrackForms& TrackBlockCache::Block::forms(std::size_t i) const {
    std::atomic<const TrackForms*>& slot = m_forms[i];
    // Acquire: the forms another thread made are read whole.
    if (const TrackForms* f = slot.load(std::memory_order_acquire))
        return *f;
    auto made = std::make_unique<const TrackForms>(packed.at(i));
    // A failed exchange writes the pointer it found into none, which is then the winner's and not
    // null.
    const TrackForms* none = nullptr;
    // Release: they are whole before another thread can read them.
    if (slot.compare_exchange_strong(none, made.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        // Counted by the winning thread alone. The cache has charged the block already by then,
        // and takes up this growth when put() next passes over the block.
        m_formsBytes.fetch_add(sizeof(TrackForms) + made->bytes() + sizeof(void*) * 2,
                               std::memory_order_relaxed);
        return *made.release();
    }
    return *none; // another thread's, made meanwhile
}

// Works like forms(), with a slot of its own, so that asking for a track's forms does not fold its
// album. The view lives as long as the block.
std::string_view TrackBlockCache::Block::foldedAlbum(std::size_t i) const {
    std::atomic<const std::string*>& slot = m_albums[i];
    // Acquire and release as in forms().
    if (const std::string* a = slot.load(std::memory_order_acquire))
        return *a;
    auto made = std::make_unique<const std::string>(
        foldedText(repairUtf8(std::string(packed.at(i).album))));
    const std::string* none = nullptr;
    if (slot.compare_exchange_strong(none, made.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        m_formsBytes.fetch_add(sizeof(std::string) + made->capacity() + sizeof(void*) * 2,
                               std::memory_order_relaxed);
        return *made.release();
    }
    return *none;
}

namespace {

// Beside what the block holds: its nodes in the cache's hashes and round, and the heap's
// bookkeeping of its pieces.
constexpr std::size_t keptBytes = 272;

// Buckets of 32 ids, as many as a block of the import holds: most blocks span two.
constexpr int bucketShift = 5;
// A block of ids sparser than this many buckets is looked up in the tree.
constexpr std::int64_t maxBuckets = 8;

// The bytes charged for a block; the two pointers per track are the slots of its forms and of its
// folded album. The result grows while a block is in use, as formsBytes() does, so the cache
// remembers what it charged rather than asking again.
std::size_t cost(const TrackBlockCache::Block& b) {
    return keptBytes + sizeof b + b.content.capacity() + b.packed.parsedBytes() +
           b.packed.size() * 2 * sizeof(void*) + b.formsBytes();
}

// Written only when not set yet: a line of memory that every reader wrote to would move
// from core to core on each read.
void markRead(std::atomic<bool>& read) {
    if (!read.load(std::memory_order_relaxed))
        read.store(true, std::memory_order_relaxed);
}

// The range begins at the key and not at the first id: a block keeps its key when its first track
// is removed, and an id between the two still belongs to it.
bool spans(const TrackBlockCache::Block& b, std::int64_t id) {
    return b.key <= id && id <= b.packed.lastId();
}

} // namespace

// Finds the kept block whose range covers id, or an empty slot; the track itself may still be
// missing from that block. Narrow blocks are found by bucket (id 100 lies in bucket 100 >> 5 = 3),
// wide ones by the greatest key not past id. The caller holds the lock.
TrackBlockCache::Slot TrackBlockCache::locate(std::int64_t id) const {
    if (const auto at = m_buckets.find(id >> bucketShift); at != m_buckets.end()) {
        // The first slot may be empty while the second is in use, since unindex() clears slots in
        // place; hence the test of kept on each. Entries of more are erased whole, so they need no
        // such test.
        for (const Slot& s : at->second.first)
            if (s.kept && s.key <= id && id <= s.last)
                return s;
        for (const Slot& s : at->second.more)
            if (s.key <= id && id <= s.last)
                return s;
    }
    if (m_wide.empty())
        return {};
    // Blocks do not overlap: no narrow one lies between the wide one found and id.
    auto it = m_wide.upper_bound(id);
    if (it == m_wide.begin())
        return {};
    --it;
    const Block& b = *it->second->block;
    return spans(b, id) ? Slot{it->second, b.key, b.packed.lastId()} : Slot{};
}

// Enters a block in each bucket it touches: key 40 with last id 70 goes into buckets 1 and 2. Key
// 0 with last id 300 would span buckets 0 to 9, and 9 - 0 is not below maxBuckets, so it goes into
// the tree. The pointers to kept stay good because an unordered_map does not move its elements
// when it grows.
void TrackBlockCache::index(Kept& kept) {
    const std::int64_t from = kept.block->key >> bucketShift,
                       to = kept.block->packed.lastId() >> bucketShift;
    kept.wide = to - from >= maxBuckets;
    if (kept.wide) {
        m_wide.emplace(kept.block->key, &kept);
        return;
    }
    const Slot slot{&kept, kept.block->key, kept.block->packed.lastId()};
    for (std::int64_t b = from; b <= to; ++b) {
        Bucket& bucket = m_buckets[b];
        if (!bucket.first[0].kept)
            bucket.first[0] = slot;
        else if (!bucket.first[1].kept)
            bucket.first[1] = slot;
        else
            bucket.more.push_back(slot);
    }
}

void TrackBlockCache::unindex(const Kept& kept) {
    if (kept.wide) {
        m_wide.erase(kept.block->key);
        return;
    }
    // Walks the same buckets as index() did, which works because a kept block's key and last id do
    // not change. Emptied buckets are erased, so the hash does not grow with ids long gone.
    for (std::int64_t b = kept.block->key >> bucketShift,
                      to = kept.block->packed.lastId() >> bucketShift;
         b <= to; ++b) {
        const auto at = m_buckets.find(b);
        if (at == m_buckets.end())
            continue;
        Bucket& bucket = at->second;
        for (Slot& s : bucket.first)
            if (s.kept == &kept)
                s = Slot();
        std::erase_if(bucket.more, [&](const Slot& s) { return s.kept == &kept; });
        if (!bucket.first[0].kept && !bucket.first[1].kept && bucket.more.empty())
            m_buckets.erase(at);
    }
}

void TrackBlockCache::drop(std::unordered_map<std::int64_t, Kept>::iterator at) {
    // Takes off what was charged, not the present cost, which may have grown since; otherwise
    // m_bytes would drift. unindex() must come before the erase, as it reads the block. The entry
    // in m_order stays behind, and put() skips it later.
    m_bytes -= at->second.charged;
    unindex(at->second);
    m_blocks.erase(at);
}

std::shared_ptr<const TrackBlockCache::Block> TrackBlockCache::find(std::int64_t written,
                                                                    std::int64_t id) {
    std::shared_lock lock(m_mutex);
    // Only an exact match will do: a reader at an older count must not see newer blocks, nor a
    // reader at a newer count blocks that a write may have changed. The shared_ptr returned keeps
    // the block alive even if the cache drops it.
    if (written != m_written)
        return nullptr;
    const Kept* kept = locate(id).kept;
    if (!kept)
        return nullptr;
    markRead(kept->block->read);
    return kept->block;
}

// A null in the result means either that the block is not kept or that it is the one of the id
// before. With ids 5, 6 and 40, and only the block 1 to 32 kept, the result is that block, null,
// null. TrackTable::each() tells the two apart by the block it holds.
std::vector<std::shared_ptr<const TrackBlockCache::Block>>
TrackBlockCache::findAll(std::int64_t written, const std::vector<std::int64_t>& ids) {
    std::vector<std::shared_ptr<const Block>> found(ids.size());
    std::shared_lock lock(m_mutex);
    if (written != m_written)
        return found;
    // The block of the id before, which may span this one too: told by the ids its slot
    // holds, without a read of the block.
    Slot at;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::int64_t id = ids[k];
        if (at.kept && at.key <= id && id <= at.last)
            continue; // left null: the block of the id before, which the reader holds already
        // A miss empties at, so the next id is looked up afresh, and a block is given again after
        // a gap even if it was given before. The reader may have replaced the block it held in
        // between.
        at = locate(id);
        if (!at.kept)
            continue;
        markRead(at.kept->block->read);
        found[k] = at.kept->block;
    }
    return found;
}

void TrackBlockCache::put(std::int64_t written, std::shared_ptr<const Block> block) {
    std::unique_lock lock(m_mutex);
    if (written < m_written)
        return; // read before a write the cache has seen
    if (written > m_written) {
        clear();
        m_written = written;
    }
    const std::int64_t key = block->key;
    // Two readers may have read the same block from the table; the one kept first stays, and the
    // later reader goes on with its own copy.
    const auto [at, fresh] = m_blocks.try_emplace(key);
    if (!fresh)
        return;
    Kept& kept = at->second;
    kept.charged = cost(*block);
    kept.block = std::move(block);
    index(kept);
    m_bytes += kept.charged;
    // The turn tells a block's present entry in m_order from older ones with the same key, left by
    // a block since dropped or passed over.
    kept.turn = ++m_turns;
    m_order.emplace_back(key, kept.turn);
    // Drops the oldest blocks until the budget holds, but gives one read since it was last passed
    // another round. With a budget of 100, A of 60 read and then B of 50 put: A loses its mark and
    // goes to the back, then B, if not read yet, is dropped, leaving 60. The new block can thus go
    // at once; the caller's own shared_ptr still holds it.
    while (m_bytes > m_budget && !m_order.empty()) {
        const auto [oldKey, turn] = m_order.front();
        m_order.pop_front();
        const auto old = m_blocks.find(oldKey);
        if (old == m_blocks.end() || old->second.turn != turn)
            continue; // dropped, or passed again since
        Kept& k = old->second;
        if (k.block->read.exchange(false, std::memory_order_relaxed)) {
            // Read since: one round more, with the forms made since it was last passed.
            const std::size_t now = cost(*k.block);
            m_bytes += now - k.charged;
            k.charged = now;
            k.turn = ++m_turns;
            m_order.emplace_back(oldKey, k.turn);
            continue;
        }
        drop(old);
    }
    // Blocks that writes dropped leave their entries behind: a round of twice the blocks
    // at most.
    if (m_order.size() > 2 * m_blocks.size() + 64)
        std::erase_if(m_order, [&](const std::pair<std::int64_t, std::uint64_t>& e) {
            const auto k = m_blocks.find(e.first);
            return k == m_blocks.end() || k->second.turn != e.second;
        });
}

std::int64_t TrackBlockCache::written() {
    std::shared_lock lock(m_mutex);
    return m_written;
}

void TrackBlockCache::advance(std::int64_t from, std::int64_t to,
                              const std::vector<std::int64_t>& keys, bool whole) {
    std::unique_lock lock(m_mutex);
    // Another reader may have moved the cache on since from was read. The keys then tell the wrong
    // span of writes, so nothing is done and catchUp() tries again.
    if (m_written != from || to <= from)
        return;
    m_written = to;
    if (whole) {
        clear();
        return;
    }
    // Blocks not named here were not written between the two counts, so they stay and are served
    // at the new count.
    for (const std::int64_t key : keys)
        if (const auto at = m_blocks.find(key); at != m_blocks.end())
            drop(at);
}

// The buckets and the tree point into m_blocks, so all are emptied together. m_written is left to
// the caller, who holds the lock for writing.
void TrackBlockCache::clear() {
    m_buckets.clear();
    m_wide.clear();
    m_blocks.clear();
    m_order.clear();
    m_bytes = 0;
}

// Blocks do not overlap, so the one with the greatest key not past an id is the only one that can
// hold it; m_blockOf reads just that row. The cache may be null, and then the count of writes is
// not read at all. The dictionary must not be null.
TrackTable::TrackTable(sqlite::Database& db, std::string_view schema,
                       std::shared_ptr<const TrackDictionary> dictionary,
                       std::shared_ptr<TrackBlockCache> cache)
    : m_db(db), m_schema(schema), m_dictionary(std::move(dictionary)),
      m_decompress(m_dictionary->zstd, ZstdFrames::Bare),
      m_blockOf(db.prepare("SELECT id, data FROM " + m_schema +
                           ".track_blocks WHERE id <= ?1 ORDER BY id DESC LIMIT 1")),
      m_cache(std::move(cache)) {
    if (m_cache)
        m_written =
            db.prepare("SELECT value FROM " + m_schema + ".meta WHERE key = 'tracks_written'");
}

TrackTable::~TrackTable() = default;

// Lets go of the held block and reads the count of writes anew. That count goes along with every
// question to the cache, so until this is called again a cache that has moved on gives this table
// nothing.
void TrackTable::forget() {
    m_block.reset();
    if (!m_written)
        return;
    {
        const sqlite::Done done(*m_written);
        m_writtenCount = m_written->step() ? m_written->columnInt(0) : 0;
    }
    catchUp();
}

void TrackTable::catchUp() {
    // Another reader may move the cache on meanwhile: from where it is then, a few times.
    for (int tries = 0; tries < 3; ++tries) {
        const std::int64_t from = m_cache->written();
        if (from >= m_writtenCount)
            return; // up to date, or ahead of this read: it reads past the cache
        // The log keeps the last trackWritesKept writes. Were that 10, at count 100 it would hold
        // 91 to 100: enough for a cache at 90, but not for one at 89, which has to be emptied.
        bool whole = from < 0 || m_writtenCount - from > trackWritesKept;
        m_keys.clear();
        if (!whole) {
            try {
                if (!m_writes)
                    m_writes = m_db.prepare("SELECT written, key FROM " + m_schema +
                                            ".track_writes WHERE written > ?1 AND written <= ?2 "
                                            "ORDER BY written");
                const sqlite::Done done(*m_writes);
                m_writes->bind(1, from).bind(2, m_writtenCount);
                // Counts the distinct writes in the log, which the ORDER BY puts side by side.
                // From 7 to 10 there should be three; if 9 was an append(), which logs no keys,
                // only two are found and the whole cache is emptied.
                std::int64_t writes = 0, last = from;
                while (m_writes->step()) {
                    if (const std::int64_t w = m_writes->columnInt(0); w != last) {
                        ++writes;
                        last = w;
                    }
                    m_keys.push_back(m_writes->columnInt(1));
                }
                // A write that logged nothing (or whose log is gone) told no blocks.
                whole = writes != m_writtenCount - from;
            } catch (const sqlite::SqliteError&) {
                whole = true; // a store whose writes were never logged
            }
        }
        m_cache->advance(from, m_writtenCount, m_keys, whole);
    }
}

// Makes m_block the block that could hold id. True does not mean that the track exists: id may lie
// in a gap, or past the last id of the block read from the table, so callers still ask
// packed.find().
bool TrackTable::load(std::int64_t id, bool askCache) {
    if (m_block && m_block->key <= id && id <= m_block->packed.lastId())
        return true;
    // The assignment sets m_block to null on a miss, so with a cache the block held before is gone
    // even when the table has none for id.
    if (askCache && m_cache && (m_block = m_cache->find(m_writtenCount, id)))
        return true;
    const sqlite::Done done(m_blockOf);
    if (!m_blockOf.bind(1, id).step())
        return false;
    auto block = std::make_shared<TrackBlockCache::Block>();
    block->key = m_blockOf.columnInt(0);
    readStoredTracks(m_decompress, m_blockOf.columnView(1), block->content, m_texts);
    block->parse(m_dictionary.get());
    if (m_cache)
        m_cache->put(m_writtenCount, block);
    m_lastRead = block.get();
    m_block = std::move(block);
    return true;
}

// The views returned point into m_changed or into the held block, so they last until the next call
// that changes or replaces either.
std::optional<TrackView> TrackTable::find(std::int64_t id) {
    if (!m_changed.empty()) {
        // A changed block answers for its whole range. An id missing from it must not be looked
        // for in the table, where a track removed but not flushed is still stored.
        if (const std::vector<StoredTrack>* tracks = changed(id, false)) {
            const auto at =
                std::lower_bound(tracks->begin(), tracks->end(), id,
                                 [](const StoredTrack& t, std::int64_t i) { return t.id < i; });
            if (at == tracks->end() || at->id != id)
                return std::nullopt;
            return TrackView{at->id,       at->name, at->artist, at->album,
                             at->duration, at->bits, at->block,  at->lyricsId};
        }
    }
    if (!load(id))
        return std::nullopt;
    const std::optional<std::size_t> i = m_block->packed.find(id);
    if (!i)
        return std::nullopt;
    return m_block->packed.at(*i);
}

// Calls track for each id that is found, in the order given, until it returns false. For an id
// whose block is neither cached nor held, elsewhere is asked first: false stops, true goes on to
// the next id, and nullopt has the block read here. Changes not yet flushed are not looked at.
void TrackTable::each(const std::vector<std::int64_t>& ids,
                      const std::function<bool(const std::shared_ptr<const TrackBlockCache::Block>&,
                                               std::size_t)>& track,
                      const std::function<std::optional<bool>(std::int64_t)>& elsewhere) {
    // The cache's blocks at one take of its lock; the rest read as they come.
    std::vector<std::shared_ptr<const TrackBlockCache::Block>> cached =
        m_cache ? m_cache->findAll(m_writtenCount, ids)
                : std::vector<std::shared_ptr<const TrackBlockCache::Block>>(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::int64_t id = ids[k];
        if (cached[k]) {
            m_block = std::move(cached[k]);
        } else if (!m_block || id < m_block->key || id > m_block->packed.lastId()) {
            if (elsewhere)
                if (const std::optional<bool> answered = elsewhere(id)) {
                    if (!*answered)
                        return;
                    continue;
                }
            // The cache was asked about this id in findAll() already, so load() goes straight to
            // the table.
            if (!load(id, false))
                continue;
        }
        const std::optional<std::size_t> i = m_block->packed.find(ids[k]);
        if (i && !track(m_block, *i))
            return;
    }
}

// The ids in the table above from and up to to, ascending. With blocks keyed 1, 33 and 65, from =
// 40 and to = 70: the inner SELECT finds 33, the block that may hold 41, so 33 and 65 are read,
// and the test on each id trims both ends.
std::vector<std::int64_t> TrackTable::idsIn(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> ids;
    if (from >= to)
        return ids;
    m_block.reset();
    sqlite::Statement blocks =
        m_db.prepare("SELECT data FROM " + m_schema +
                     ".track_blocks WHERE id >= coalesce((SELECT max(id) FROM " + m_schema +
                     ".track_blocks WHERE id <= ?1), ?1) AND id <= ?2 ORDER BY id");
    blocks.bind(1, from + 1).bind(2, to);
    std::string content;
    PackedTracks packed;
    while (blocks.step()) {
        readStoredTracks(m_decompress, blocks.columnView(0), content, m_texts);
        packed.parse(content, m_dictionary->artists, m_dictionary->albums);
        for (std::size_t i = 0; i < packed.size(); ++i) {
            const std::int64_t id = packed.at(i).id;
            if (id > from && id <= to)
                ids.push_back(id);
        }
    }
    return ids;
}

// Sums the counts kept beside the blocks, so no block is unpacked. The sum over an empty table is
// NULL, hence the coalesce.
std::int64_t TrackTable::count() {
    return m_db.queryInt("SELECT coalesce(sum(tracks), 0) FROM " + m_schema + ".track_blocks")
        .value_or(0);
}

void TrackTable::prepareWrites() {
    if (m_put)
        return;
    m_compress =
        std::make_unique<ZstdCompressor>(m_dictionary->zstd, subBlockBytes, ZstdFrames::Bare);
    m_artists = std::make_unique<TrackNames>(m_dictionary->artists->numbered());
    m_albums = std::make_unique<TrackNames>(m_dictionary->albums->numbered());
    // The table has to exist before m_log and m_prune are prepared, since SQLite resolves names
    // when it prepares a statement.
    m_db.exec("CREATE TABLE IF NOT EXISTS " + m_schema +
              ".track_writes (written INTEGER, key INTEGER, PRIMARY KEY (written, key)) "
              "WITHOUT ROWID");
    m_put = m_db.prepare("INSERT OR REPLACE INTO " + m_schema +
                         ".track_blocks (id, tracks, data) VALUES (?1, ?2, ?3)");
    m_drop = m_db.prepare("DELETE FROM " + m_schema + ".track_blocks WHERE id = ?1");
    // The first write stores 1 and each later one adds 1; RETURNING gives the new value without a
    // second query.
    m_wrote = m_db.prepare("INSERT INTO " + m_schema +
                           ".meta VALUES ('tracks_written', 1) ON CONFLICT (key) DO "
                           "UPDATE SET value = value + 1 RETURNING value");
    m_log = m_db.prepare("INSERT OR IGNORE INTO " + m_schema + ".track_writes VALUES (?1, ?2)");
    m_prune = m_db.prepare("DELETE FROM " + m_schema + ".track_writes WHERE written <= ?1");
}

std::int64_t TrackTable::wrote() {
    const sqlite::Done done(*m_wrote);
    m_wrote->step();
    return m_wrote->columnInt(0);
}

// Replaces one row, or deletes it when no tracks are left. It neither counts nor logs the write:
// flush() and append() do that, and a caller that did not would leave old blocks in the caches.
void TrackTable::write(std::int64_t key, const std::vector<StoredTrack>& tracks) {
    // The held block may be the very one being replaced.
    m_block.reset();
    if (tracks.empty()) {
        m_drop->bind(1, key).run();
        m_drop->reset();
        return;
    }
    m_put->bind(1, key).bind(2, static_cast<std::int64_t>(tracks.size()));
    m_put
        ->bindBlob(3,
                   storedTracks(*m_compress, packTracks(tracks, m_artists.get(), m_albums.get())))
        .run();
    m_put->reset();
}

// Returns the changed block that id belongs to. With table keys 1 and 33 and block 1 changed, id
// 20 gets the changed block; id 40 belongs to 33, so the answer is null, or with create a copy of
// 33 put into m_changed.
std::vector<StoredTrack>* TrackTable::changed(std::int64_t id, bool create) {
    std::optional<std::int64_t> mine, table;
    if (auto at = m_changed.upper_bound(id); at != m_changed.begin())
        mine = std::prev(at)->first;
    if (m_block && m_block->key <= id && id <= m_block->packed.lastId()) {
        table = m_block->key; // a key past it would be past its last id
    } else {
        if (!m_keyOf)
            m_keyOf =
                m_db.prepare("SELECT max(id) FROM " + m_schema + ".track_blocks WHERE id <= ?1");
        const sqlite::Done done(*m_keyOf);
        // max() over no rows still gives one row, holding NULL: id comes before every block of the
        // table.
        if (m_keyOf->bind(1, id).step() && !m_keyOf->isNull(0))
            table = m_keyOf->columnInt(0);
    }
    // The table's blocks keep their keys until the flush: the greatest of the two holds id.
    if (mine && (!table || *mine >= *table))
        return &m_changed[*mine];
    if (!create)
        return nullptr;
    if (!table)
        return &m_changed[id]; // before every block: one of its own
    if (!load(id))
        throw std::runtime_error("the block of track " + std::to_string(id) + " is gone");
    return &(m_changed[*table] = m_block->packed.all());
}

// Keeps the tracks ascending by id, as packTracks() and the binary searches need; a track with the
// same id is replaced whole.
void TrackTable::put(const StoredTrack& track) {
    std::vector<StoredTrack>& tracks = *changed(track.id, true);
    const auto at =
        std::lower_bound(tracks.begin(), tracks.end(), track.id,
                         [](const StoredTrack& t, std::int64_t id) { return t.id < id; });
    if (at != tracks.end() && at->id == track.id)
        *at = track;
    else
        tracks.insert(at, track);
}

bool TrackTable::remove(std::int64_t id) {
    std::vector<StoredTrack>* tracks = changed(id, false);
    if (!tracks) {
        // Looks for the track before changed() copies its block, so that removing an id that is
        // not there leaves no block for flush() to rewrite.
        if (!load(id) || !m_block->packed.find(id))
            return false;
        tracks = changed(id, true);
    }
    const auto at = std::lower_bound(tracks->begin(), tracks->end(), id,
                                     [](const StoredTrack& t, std::int64_t i) { return t.id < i; });
    if (at == tracks->end() || at->id != id)
        return false;
    // The list may become empty; it stays in m_changed, so that flush() deletes the row.
    tracks->erase(at);
    return true;
}

void TrackTable::flush() {
    if (m_changed.empty())
        return;
    prepareWrites();
    // All blocks of one flush share one number. It is taken once there is something to write, so
    // each number taken here has at least one key in the log, as catchUp() expects.
    const std::int64_t written = wrote();
    const auto log = [&](std::int64_t key) {
        m_log->bind(1, written).bind(2, key).run();
        m_log->reset();
    };
    for (const auto& [key, tracks] : m_changed) {
        if (tracks.empty()) {
            write(key, tracks);
            log(key);
            continue;
        }
        // Grown by new ids: halved until each part is no more than twice a block, each part
        // after the first keyed by its first id.
        std::vector<std::pair<std::size_t, std::size_t>> parts{{0, tracks.size()}};
        for (std::size_t i = 0; i < parts.size();) {
            // A copy, not a reference: the lines below change parts[i], and the insert may move
            // the vector's memory. Were blockTracks 32, 150 tracks would become 0-75 and 75-150,
            // then 0-37, 37-75, 75-112 and 112-150, all within 64.
            const auto [from, to] = parts[i];
            if (to - from <= 2 * blockTracks) {
                ++i;
                continue;
            }
            const std::size_t half = from + (to - from) / 2;
            parts[i] = {from, half};
            parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, {half, to});
        }
        for (const auto& [from, to] : parts) {
            // The first part keeps the old key, even if its first track is gone or new, so that
            // its row replaces the old one. A key taken from its first id could leave the old row
            // in place beside it.
            const std::int64_t partKey = from == 0 ? key : tracks[from].id;
            write(partKey, std::vector(tracks.begin() + static_cast<std::ptrdiff_t>(from),
                                       tracks.begin() + static_cast<std::ptrdiff_t>(to)));
            log(partKey);
        }
    }
    m_prune->bind(1, written - trackWritesKept).run();
    m_prune->reset();
    m_changed.clear();
    m_block.reset();
}

// Writes whole new blocks without merging them into those already there, so the ids must ascend
// and lie clear of the blocks in the table. Were blockTracks 32, 70 tracks would make blocks of
// 32, 32 and 6. A block whose first id is already a key would replace that row.
void TrackTable::append(const std::vector<StoredTrack>& tracks) {
    prepareWrites();
    for (std::size_t i = 0; i < tracks.size(); i += blockTracks) {
        const auto first = tracks.begin() + static_cast<std::ptrdiff_t>(i);
        const std::vector<StoredTrack> block(
            first, first + static_cast<std::ptrdiff_t>(std::min(blockTracks, tracks.size() - i)));
        write(block.front().id, block);
    }
    // Logged as no blocks: a reader forgets all it kept.
    wrote();
}

} // namespace yuesheng::service
