// The import's dictionary and lyrics steps (store_import.h).

#include "dump/block_pipeline.h"
#include "dump/block_reader.h"
#include "dump/import_progress.h"
#include "dump/store_file.h"
#include "dump/store_import.h"
#include "dump/zstd_codec.h"
#include "store/sqlite_db.h"

#include <vector>

namespace yuesheng::service::store_import {

namespace {

// Tracks the dictionary is trained on, spread over the ids; their entries at most.
constexpr std::int64_t sampleTracks = 4000;
constexpr std::size_t sampleBytes = 16 << 20;

constexpr std::string_view lyricsOfTrack =
    "SELECT l.plain_lyrics, l.synced_lyrics FROM tracks t "
    "JOIN lyrics l ON l.id = t.last_lyrics_id WHERE t.id = ?1";

// The blocks as the pipeline gives them back, kept with their tracks.
class BlockWriter {
  public:
    explicit BlockWriter(sqlite::Database& store)
        : m_putBlock(store.prepare("INSERT INTO blocks (data) VALUES (?1)")),
          m_setBlock(store.prepare("UPDATE tracks SET block = ?1 WHERE id = ?2")), m_store(store) {}

    /// The last track of the last block written, or -1.
    std::int64_t last = -1;
    std::int64_t written = 0;

    void write(std::vector<BlockPipeline::Block> blocks) {
        for (const BlockPipeline::Block& b : blocks) {
            m_putBlock.bindBlob(1, b.frame).run();
            m_putBlock.reset();
            const std::int64_t block = m_store.lastInsertRowid();
            for (const std::int64_t id : b.ids) {
                m_setBlock.bind(1, block).bind(2, id).run();
                m_setBlock.reset();
            }
            last = b.ids.back();
            ++written;
        }
    }

  private:
    sqlite::Statement m_putBlock, m_setBlock;
    sqlite::Database& m_store;
};

} // namespace

std::optional<TrackLyrics> lyricsRow(sqlite::Statement& read, std::int64_t key) {
    const sqlite::Done done(read);
    if (!read.bind(1, key).step())
        return std::nullopt;
    TrackLyrics l;
    if (!read.isNull(0))
        l.plain = read.columnText(0);
    if (!read.isNull(1))
        l.synced = read.columnText(1);
    if (!l.plain && !l.synced)
        return std::nullopt;
    return l;
}

void trainDictionary(const ImportOptions& o, const std::function<void(const std::string&)>& log) {
    sqlite::Database dump(o.dump, sqlite::OpenMode::ReadOnlyImmutable);
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    const std::int64_t last = dump.queryInt("SELECT max(id) FROM tracks").value_or(0);
    sqlite::Statement next =
        dump.prepare("SELECT id FROM tracks WHERE id >= ?1 ORDER BY id LIMIT 1");
    sqlite::Statement read = dump.prepare(lyricsOfTrack);
    std::vector<std::string> samples;
    std::size_t bytes = 0;
    std::int64_t previous = 0;
    for (std::int64_t i = 0; i < sampleTracks && bytes < sampleBytes; ++i) {
        const sqlite::Done done(next);
        if (!next.bind(1, last / sampleTracks * i + 1).step())
            break;
        const std::int64_t id = next.columnInt(0);
        if (id == previous)
            continue;
        previous = id;
        if (const std::optional<TrackLyrics> l = lyricsRow(read, id)) {
            std::string entry;
            appendEntry(entry, id, *l, o.forms);
            bytes += entry.size();
            samples.push_back(std::move(entry));
        }
    }
    std::string dictionary;
    try {
        dictionary = service::trainDictionary(samples, o.dictionaryBytes);
        log("import: a dictionary of " + std::to_string(dictionary.size()) + " bytes from " +
            std::to_string(samples.size()) + " tracks");
    } catch (const ZstdError& e) {
        // Too few lyrics to learn from: the blocks do without.
        log(std::string("import: no dictionary (") + e.what() + ")");
    }
    sqlite::Transaction t(store);
    sqlite::Statement put = store.prepare("INSERT OR REPLACE INTO dictionary VALUES (1, ?1)");
    put.bindBlob(1, dictionary).run();
    setMeta(store, "phase", "lyrics");
    t.commit();
}

bool writeLyrics(const ImportOptions& o, ImportSummary& summary,
                 const std::function<void(const std::string&)>& log) {
    sqlite::Database dump(o.dump, sqlite::OpenMode::ReadOnlyImmutable);
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    store.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536;"
               "CREATE INDEX IF NOT EXISTS tracks_order ON tracks (artist_name, name, id)");
    BlockWriter writer(store);
    BlockPipeline pipeline(loadDictionary(store, "main", o.level),
                           o.threads > 1 ? o.threads - 1 : 0);
    std::string entries;
    std::vector<std::int64_t> ids;
    sqlite::Statement read = dump.prepare(lyricsOfTrack);
    // On from the last track of the last block kept.
    std::string artist, name;
    std::int64_t id = -1;
    if (const std::optional<std::string> at = metaValue(store, "ordered")) {
        id = std::stoll(*at);
        sqlite::Statement names =
            store.prepare("SELECT artist_name, name FROM tracks WHERE id = ?1");
        if (names.bind(1, id).step()) {
            artist = names.columnText(0);
            name = names.columnText(1);
        }
    }
    sqlite::Statement order = store.prepare(
        "SELECT id, artist_name, name FROM tracks WHERE (artist_name, name, id) > (?1, ?2, ?3) "
        "ORDER BY artist_name, name, id LIMIT ?4");
    const std::int64_t total = store.queryInt("SELECT count(*) FROM tracks").value_or(0);
    std::int64_t seen =
        store.queryInt("SELECT count(*) FROM tracks WHERE block IS NOT NULL").value_or(0);
    ImportProgress progress(log, "lyrics", total, seen);
    std::vector<std::int64_t> batch;
    for (bool more = true; more;) {
        if (o.keepGoing && !o.keepGoing()) {
            summary.blocks += writer.written;
            return false;
        }
        batch.clear();
        {
            const sqlite::Done done(order);
            order.bind(1, artist).bind(2, name).bind(3, id).bind(
                4, static_cast<std::int64_t>(o.batchTracks));
            while (order.step()) {
                batch.push_back(order.columnInt(0));
                artist = order.columnText(1);
                name = order.columnText(2);
            }
        }
        more = batch.size() == o.batchTracks;
        if (!batch.empty())
            id = batch.back();
        sqlite::Transaction t(store);
        for (const std::int64_t track : batch) {
            if (const std::optional<TrackLyrics> l = lyricsRow(read, track)) {
                summary.leftOut += appendEntry(entries, track, *l, o.forms);
                ++summary.entries;
                ids.push_back(track);
            }
            if (entries.size() >= o.blockBytes) {
                pipeline.submit(std::move(entries), std::move(ids));
                entries.clear();
                ids.clear();
                writer.write(pipeline.take(false));
            }
        }
        if (!more) {
            if (!ids.empty())
                pipeline.submit(std::move(entries), std::move(ids));
            writer.write(pipeline.take(true));
            setMeta(store, "phase", "index");
        } else {
            writer.write(pipeline.take(false));
            // Blocks still being compressed are made again from here by a next run.
            if (writer.last >= 0)
                setMeta(store, "ordered", std::to_string(writer.last));
        }
        t.commit();
        seen += static_cast<std::int64_t>(batch.size());
        progress.reached(std::min(total, seen));
    }
    summary.blocks += writer.written;
    return true;
}

} // namespace yuesheng::service::store_import
