// The import's last step (store_import.h): the plain tracks table, which the steps before
// wrote and read, packed into blocks of consecutive ids (track_table.h) and dropped.

#include "dump/import_progress.h"
#include "dump/store_file.h"
#include "dump/store_import.h"
#include "dump/track_table.h"

namespace yuesheng::service::store_import {

namespace {

// Blocks the names' dictionary is trained on, spread over the ids.
constexpr std::int64_t sampleBlocks = 4000;
constexpr std::size_t dictionaryBytes = 112 * 1024;

// Goes on by the last id read and not by an offset, so a run can start anywhere from the id kept
// in meta.
constexpr std::string_view plainTracks =
    "SELECT id, name, artist_name, album_name, duration, bits, block, lyrics_id FROM tracks "
    "WHERE id > ?1 ORDER BY id LIMIT ?2";

// The rows a statement of plainTracks answers.
std::vector<StoredTrack> readPlain(sqlite::Statement& read, std::int64_t after, std::size_t n) {
    const sqlite::Done done(read);
    read.bind(1, after).bind(2, static_cast<std::int64_t>(n));
    std::vector<StoredTrack> tracks;
    while (read.step()) {
        StoredTrack t;
        t.id = read.columnInt(0);
        t.name = read.columnText(1);
        t.artist = read.columnText(2);
        t.album = read.columnText(3);
        t.duration = read.columnDouble(4);
        t.bits = read.columnInt(5);
        // A NULL leaves the field as it was made, so that a track without a block is not given a
        // block number.
        if (!read.isNull(6))
            t.block = read.columnInt(6);
        if (!read.isNull(7))
            t.lyricsId = read.columnInt(7);
        tracks.push_back(std::move(t));
    }
    return tracks;
}

// Trains on samples of up to blockTracks consecutive tracks, laid out by packTracks, so that the
// dictionary learns from packed tracks and not from single names.
void trainNames(sqlite::Database& store, const std::function<void(const std::string&)>& log) {
    const std::int64_t last = store.queryInt("SELECT max(id) FROM tracks").value_or(0);
    sqlite::Statement read = store.prepare(plainTracks);
    std::vector<std::string> samples;
    // With a last id of 20000000 the step is 5000. Small stores are held at blockTracks, so that
    // where the ids have no gaps no track is in two samples.
    const std::int64_t step = std::max(last / sampleBlocks, static_cast<std::int64_t>(blockTracks));
    for (std::int64_t from = 0; from < last; from += step) {
        const std::vector<StoredTrack> tracks = readPlain(read, from, blockTracks);
        if (tracks.empty())
            break;
        samples.push_back(packTracks(tracks));
    }
    std::string dictionary;
    try {
        dictionary = service::trainDictionary(samples, dictionaryBytes);
        log("import: a names dictionary of " + std::to_string(dictionary.size()) + " bytes from " +
            std::to_string(samples.size()) + " blocks");
    } catch (const ZstdError& e) {
        log(std::string("import: no names dictionary (") + e.what() + ")");
    }
    // Written even when the training failed, as an empty blob. packTrackTable goes by the row
    // being there, and so does not train again on the next run.
    sqlite::Statement put = store.prepare("INSERT OR REPLACE INTO track_dictionary VALUES (1, ?1)");
    put.bindBlob(1, dictionary).run();
}

} // namespace

// Reads the plain table in id order and appends it to the packed one. The id reached is committed
// with each batch, and the plain table stays whole until the last, so a run cut short can go on.
// False when asked to stop.
bool packTrackTable(const ImportOptions& o, const std::function<void(const std::string&)>& log) {
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    store.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536");
    // Trained once, and committed before the first block: zstd needs the dictionary a frame was
    // made with to read it, so a run going on must keep the one it finds.
    if (!store.queryInt("SELECT 1 FROM track_dictionary WHERE id = 1")) {
        sqlite::Transaction t(store);
        trainNames(store, log);
        t.commit();
    }
    TrackTable packed(store, "main", loadTrackDictionary(store));
    std::int64_t reached = std::stoll(metaValue(store, "packed").value_or("0"));
    const std::int64_t total = store.queryInt("SELECT count(*) FROM tracks").value_or(0);
    std::int64_t done = packed.count();
    ImportProgress progress(log, "tracks", total, done);
    sqlite::Statement read = store.prepare(plainTracks);
    // Whole blocks a batch.
    const std::size_t batch = (o.batchTracks + blockTracks - 1) / blockTracks * blockTracks;
    for (bool more = true; more;) {
        if (o.keepGoing && !o.keepGoing())
            return false;
        const std::vector<StoredTrack> tracks = readPlain(read, reached, batch);
        // A full batch means there may be more. When the tracks end exactly with a batch, the next
        // is empty and does only the closing work below.
        more = tracks.size() == batch;
        sqlite::Transaction t(store);
        packed.append(tracks);
        if (!tracks.empty())
            reached = tracks.back().id;
        if (more) {
            setMeta(store, "packed", std::to_string(reached));
        } else {
            // The flags were a view of the plain table's bits; a store's reads take them
            // from the packed tracks.
            store.exec("DROP VIEW IF EXISTS flags; DROP TABLE tracks;"
                       "DELETE FROM meta WHERE key = 'packed'");
            // In one transaction with the drop. A store without its plain table but still at pack
            // would fail at the next run's first query of tracks.
            setMeta(store, "phase", "done");
        }
        t.commit();
        done += static_cast<std::int64_t>(tracks.size());
        progress.reached(done);
    }
    // Outside the transaction, after the drop is committed: gives pages the plain table left free
    // back to the file system, where the file is set up for incremental vacuum, and empties the
    // write-ahead log.
    store.exec("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
}

} // namespace yuesheng::service::store_import
