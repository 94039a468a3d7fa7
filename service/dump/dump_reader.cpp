/*
 * Serves reads over one connection in either of two layouts: a dump as the main database with its
 * index attached as ix, or a store attached as ix to an empty in-memory database. The dictionary
 * passed to the constructor decides the layout, and the optionals filled there steer later calls.
 * Candidates reach the caller in one row type, from SQL for a dump and from cached forms or packed
 * blocks for a store. Counts and exact ids come from the finished lists or the build's tables by
 * the caller's written flag, so listsWritten() is asked first.
 */
#include "dump/dump_reader.h"

namespace yuesheng::service {

namespace {

// Attaches the index (a store: the store itself); answers db.
sqlite::Database& attach(sqlite::Database& db, const std::filesystem::path& indexFile, bool store) {
    db.setBusyTimeout(std::chrono::seconds(5));
    // The path is bound, not pasted into the SQL, so a quote in it needs no escaping.
    sqlite::Statement a = db.prepare("ATTACH DATABASE ?1 AS ix");
    a.bind(1, indexFile.string()).run();
    // Caches of a few MiB per connection (maxReaders of them): the system's page cache
    // holds the rest of the files for all. A store's tracks found again come from the
    // cache of parsed blocks all readers share, not from these pages: 4 MiB keeps the
    // index's pages of the common words.
    db.exec(std::string("PRAGMA query_only = 1; PRAGMA main.cache_size = -4096;") +
            (store ? "PRAGMA ix.cache_size = -4096" : "PRAGMA ix.cache_size = -2048"));
    return db;
}

} // namespace

CandidateRow candidateRow(const sqlite::Statement& row) {
    CandidateRow c;
    c.id = row.columnInt(0);
    c.title = row.columnView(1);
    c.singer = row.columnView(2);
    c.album = row.columnView(3);
    c.duration = row.columnDouble(4);
    // Left empty, bits means unknown, not zero: the search then looks the flags up by id for the
    // matches it answers.
    if (!row.isNull(5))
        c.bits = row.columnInt(5);
    return c;
}

// The index is attached inside the initialiser of built, because preparing that statement already
// needs the schema ix. So db must stay declared before built.
DumpStore::Reader::Reader(const DumpStoreOptions& o,
                          const std::shared_ptr<const ZstdDictionary>& dictionary,
                          const std::shared_ptr<const TrackDictionary>& trackDictionary,
                          const std::shared_ptr<BlockCache>& cache,
                          const std::shared_ptr<TrackBlockCache>& trackCache,
                          const std::shared_ptr<CandidateCache>& candidates)
    : db(dictionary ? std::filesystem::path(":memory:") : o.dump,
         dictionary ? sqlite::OpenMode::ReadWriteCreate : sqlite::OpenMode::ReadOnlyImmutable),
      built(attach(db, dictionary ? o.dump : o.indexFile, dictionary != nullptr)
                .prepare("SELECT value = '1' FROM ix.meta WHERE key = 'built'")),
      begin(db.prepare("BEGIN")), commit(db.prepare("COMMIT")), candidates(candidates) {
    if (dictionary) {
        blocks.emplace(dictionary, cache);
        blockData.emplace(db, "ix", "blocks", "data");
        tracks.emplace(db, "ix", trackDictionary, trackCache);
    } else {
        lyrics.emplace(db);
        // CROSS JOIN makes SQLite walk the array first and look each id up in tracks, so rows come
        // in the order of ids and an id without a track drops out. One bound text serves any
        // number of ids.
        tracksOf = db.prepare("SELECT t.id, " + std::string(searchColumns) +
                              "NULL FROM json_each(?1) j CROSS JOIN tracks t ON t.id = j.value");
        flags = db.prepare("SELECT bits FROM ix.flags WHERE id = ?1");
        // The LEFT JOIN keeps a track that has no lyrics row; its two flags are then NULL.
        record = db.prepare("SELECT t.name, t.artist_name, t.album_name, t.duration, "
                            "l.has_synced_lyrics, l.instrumental FROM tracks t "
                            "LEFT JOIN lyrics l ON l.id = t.last_lyrics_id WHERE t.id = ?1");
    }
}

void DumpStore::Reader::rowsOf(const std::vector<std::int64_t>& ids,
                               const std::function<bool(const CandidateRow&)>& row) {
    if (tracks) {
        tracks->forget();
        // Taken once, after forget(), so that each find and put of this call goes by the same
        // count.
        const std::int64_t written = tracks->writtenCount();
        // Ascending ids: neighbours share a block, read once. The candidates of a block the
        // cache of blocks lets go come from the cache of candidates, where they were kept
        // when the block was read.
        const auto kept = [&](std::int64_t id) -> std::optional<bool> {
            const std::shared_ptr<const CandidateForms> f = candidates->find(written, id);
            // An empty answer means not kept, so the track is read from its block; false would
            // mean that row wants no more.
            if (!f)
                return std::nullopt;
            CandidateRow c;
            c.id = id;
            c.title = f->title();
            c.singer = f->singer();
            c.album = f->album();
            c.duration = f->duration();
            c.bits = f->bits();
            // Points at a local, good only during the call of row: a receiver that keeps the
            // candidate must copy the shared_ptr, as the search does for its hits.
            c.forms = &f;
            return row(c);
        };
        tracks->each(
            ids,
            [&](const std::shared_ptr<const TrackBlockCache::Block>& block, std::size_t at) {
                const PackedTracks& p = block->packed;
                if (candidates && block.get() == tracks->lastRead())
                    candidates->put(written,
                                    std::make_shared<const CandidateForms>(
                                        p.id(at), block->forms(at), p.album(at),
                                        block->foldedAlbum(at), p.duration(at), p.bits(at)));
                // No names: the block's forms have them, and the album is read only for
                // the matches answered.
                CandidateRow c;
                c.id = p.id(at);
                c.duration = p.duration(at);
                c.bits = p.bits(at);
                c.block = &block;
                c.at = at;
                return row(c);
            },
            candidates ? std::function<std::optional<bool>(std::int64_t)>(kept) : nullptr);
        return;
    }
    // Ids 3 and 7 become [3,7]: the first finds only the bracket, size 1, and gets no comma. No
    // ids give [], which answers no rows.
    this->ids = "[";
    for (const std::int64_t id : ids)
        this->ids.append(this->ids.size() > 1 ? "," : "").append(std::to_string(id));
    this->ids += "]";
    const sqlite::Done done(*tracksOf);
    tracksOf->bind(1, this->ids);
    while (tracksOf->step())
        if (!row(candidateRow(*tracksOf)))
            return;
}

// For a store only: tracks is empty for a dump and is not tested here. Further ids of the same
// snapshot can go to tracks->find directly, without another forget().
std::optional<TrackView> DumpStore::Reader::track(std::int64_t id) {
    tracks->forget();
    return tracks->find(id);
}

bool DumpStore::Reader::listsWritten() {
    const sqlite::Done done(built);
    // No row for built counts as not written. A search asks once, inside its transaction, and uses
    // that answer throughout.
    return built.step() && built.columnInt(0) != 0;
}

sqlite::Statement& DumpStore::Reader::gramTable() {
    // Prepared at first use, so a reader that finds the lists written never needs the gram table.
    if (!grams)
        grams = db.prepare("SELECT grams.rowid, " + std::string(searchColumns) +
                           "NULL FROM ix.grams CROSS JOIN tracks t ON t.id = grams.rowid "
                           "WHERE grams MATCH ?1 LIMIT ?2");
    return *grams;
}

IndexLists& DumpStore::Reader::lists() {
    // The pointer to postingRows is taken at the first call, so the member must be set before it
    // and not replaced later; the constructor leaves it null.
    if (!index)
        index.emplace(db, "ix", postingRows.get());
    return *index;
}

std::int64_t DumpStore::Reader::tracksHolding(const std::string& token, bool written) {
    if (written)
        return lists().count(token);
    if (!gramCounts)
        gramCounts = db.prepare("SELECT tracks FROM ix.gram_counts WHERE token = ?1");
    const sqlite::Done done(*gramCounts);
    // A token without a row is held by no track: 0.
    return gramCounts->bind(1, token).step() ? gramCounts->columnInt(0) : 0;
}

std::vector<std::int64_t> DumpStore::Reader::exactIds(std::int64_t key, std::size_t limit,
                                                      bool written) {
    if (written)
        return lists().exactIds(key, limit);
    if (!exactKeys)
        exactKeys = db.prepare("SELECT id FROM ix.exact_keys WHERE key = ?1 ORDER BY id LIMIT ?2");
    // With ORDER BY, the limit keeps the least ids. Repeated ids are not removed here; the search
    // sorts and drops them itself.
    const sqlite::Done done(*exactKeys);
    exactKeys->bind(1, key).bind(2, static_cast<std::int64_t>(limit));
    std::vector<std::int64_t> ids;
    while (exactKeys->step())
        ids.push_back(exactKeys->columnInt(0));
    return ids;
}

} // namespace yuesheng::service
