#include "dump/store_import.h"

#include "dump/dump_index.h"
#include "dump/import_index.h"
#include "dump/import_progress.h"
#include "dump/store_file.h"
#include "dump/track_table.h"
#include "store/sqlite_db.h"

#include <thread>

namespace yuesheng::service {

namespace fs = std::filesystem;

namespace {

bool goOn(const ImportOptions& o) {
    return !o.keepGoing || o.keepGoing();
}

// A new store: the dump index's tables and the store's own, made beside and then renamed,
// so that a file named STORE is a store from the start.
void createStore(const ImportOptions& o, const std::function<void(const std::string&)>& log) {
    const fs::path made = o.store.string() + ".new";
    std::error_code ec;
    fs::remove(made, ec);
    openDumpIndex(made, dumpIdentity(o.dump), log);
    {
        sqlite::Database db(made, sqlite::OpenMode::ReadWrite);
        sqlite::Transaction t(db);
        db.exec(storeTables);
        db.exec(trackTables);
        setMeta(db, "store", storeMark);
        setMeta(db, "phase", "names");
        t.commit();
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    fs::rename(made, o.store);
}

void checkDump(const fs::path& dump) {
    try {
        sqlite::Database db(dump, sqlite::OpenMode::ReadOnlyImmutable);
        db.queryInt("SELECT count(*) FROM tracks WHERE id = 0");
        db.queryInt("SELECT count(*) FROM lyrics WHERE id = 0");
    } catch (const sqlite::SqliteError& e) {
        throw ImportError("cannot read the dump " + dump.string() + ": " + e.what());
    }
}

bool copyNames(const ImportOptions& o, ImportSummary& summary,
               const std::function<void(const std::string&)>& log) {
    sqlite::Database dump(o.dump, sqlite::OpenMode::ReadOnlyImmutable);
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    store.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536");
    std::int64_t reached = store.queryInt("SELECT max(id) FROM tracks").value_or(0);
    const std::int64_t total = dump.queryInt("SELECT count(*) FROM tracks").value_or(0);
    ImportProgress progress(log, "names", total,
                            store.queryInt("SELECT count(*) FROM tracks").value_or(0));
    // The tracks table alone: the flags, and whether the lyrics row is there, are the
    // lyrics step's, which reads the dump's lyrics in their own order.
    sqlite::Statement read =
        dump.prepare("SELECT id, name, artist_name, album_name, duration, last_lyrics_id FROM "
                     "tracks WHERE id > ?1 ORDER BY id LIMIT ?2");
    sqlite::Statement put =
        store.prepare("INSERT INTO tracks (id, name, artist_name, album_name, duration, bits, "
                      "lyrics_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    std::int64_t done = 0;
    for (bool more = true; more;) {
        if (!goOn(o))
            return false;
        sqlite::Transaction t(store);
        std::size_t n = 0;
        {
            const sqlite::Done finished(read);
            read.bind(1, reached).bind(2, static_cast<std::int64_t>(o.batchTracks));
            for (; read.step(); ++n) {
                reached = read.columnInt(0);
                put.bind(1, reached);
                for (int c = 1; c <= 3; ++c)
                    put.bind(c + 1, read.columnView(c));
                put.bind(5, read.columnDouble(4)).bind(6, 0);
                if (read.isNull(5))
                    put.bindNull(7);
                else
                    put.bind(7, read.columnInt(5));
                put.run();
                put.reset();
            }
        }
        more = n == o.batchTracks;
        if (!more)
            setMeta(store, "phase", "dictionary");
        t.commit();
        done = store.queryInt("SELECT count(*) FROM tracks").value_or(0);
        progress.reached(done);
    }
    summary.tracks = done;
    return true;
}

bool buildIndex(const ImportOptions& o, const std::function<void(const std::string&)>& log) {
    {
        // The lyrics step's order, no longer needed.
        sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
        store.exec("DROP INDEX IF EXISTS tracks_order");
    }
    const std::string identity = dumpIdentity(o.dump);
    const fs::path runs = o.store.string() + ".index-runs";
    std::optional<std::int64_t> reached = openDumpIndex(o.store, identity, log);
    if (reached) {
        // Track ids as the measure: the build goes by them.
        const std::int64_t last = sqlite::Database(o.dump, sqlite::OpenMode::ReadOnlyImmutable)
                                      .queryInt("SELECT max(id) FROM tracks")
                                      .value_or(0);
        // 100% once the lists are written too, not when the last track is read.
        ImportProgress progress(log, "index", last);
        ImportIndexOptions io;
        io.dump = o.dump;
        io.index = o.store;
        io.runs = runs;
        io.batchTracks = o.batchTracks;
        io.runTracks = o.batchTracks * 4;
        io.threads = o.threads;
        io.keepGoing = o.keepGoing;
        io.progress = [&](std::int64_t id) { progress.reached(std::min(id, last - 1)); };
        try {
            if (!buildImportIndex(io, log))
                return false;
        } catch (const sqlite::SqliteError&) {
            throw;
        } catch (const std::exception& e) { // of the build's own files
            throw ImportError("import into " + o.store.string() + " stopped: " + e.what());
        }
        progress.reached(last);
    }
    std::error_code ec;
    fs::remove_all(runs, ec); // of a build that ended before its files went
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    {
        // The flags are the tracks' own bits: kept once.
        sqlite::Transaction t(store);
        if (store.queryInt("SELECT 1 FROM sqlite_schema WHERE name = 'flags' AND type = 'table'"))
            store.exec("DROP TABLE flags; CREATE VIEW flags AS SELECT id, bits FROM tracks");
        setMeta(store, "phase", "pack");
        t.commit();
    }
    return true;
}

} // namespace

ImportSummary importDump(const ImportOptions& o,
                         const std::function<void(const std::string&)>& log) {
    std::error_code ec;
    if (!fs::is_regular_file(o.dump, ec))
        throw ImportError("cannot open the dump " + o.dump.string() + ": no such file");
    checkDump(o.dump);
    if (!fs::exists(o.store, ec)) {
        createStore(o, log);
    } else if (!isCompactStore(o.store)) {
        throw ImportError(o.store.string() + " is there and is no store: not overwritten");
    } else if (sqlite::Database db(o.store, sqlite::OpenMode::ReadOnly);
               metaValue(db, "format") != dumpIndexFormat()) {
        // Its index would be built anew in its place, which is the whole store.
        throw ImportError(o.store.string() +
                          " was made by another version: remove it and import again");
    }
    ImportSummary summary;
    try {
        std::string phase;
        {
            sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
            if (const std::optional<std::string> why = otherStoreForm(store, o.store))
                throw ImportError(*why);
            phase = metaValue(store, "phase").value_or("names");
            if (metaValue(store, "dump") != dumpIdentity(o.dump)) {
                if (phase != "done")
                    throw ImportError(o.store.string() + " is being made from another dump");
                phase = "refresh";
            }
            summary.tracks = storeTrackCount(store);
        }
        if (phase == "done") {
            summary.complete = true;
            return summary;
        }
        if (phase == "refresh") {
            store_import::refreshStore(o, summary, log);
            return summary;
        }
        if (phase != "names" && phase != "done")
            log("import into " + o.store.string() + " goes on at its " + phase + " step");
        if (phase == "names" && !copyNames(o, summary, log))
            return summary;
        if (phase == "names" || phase == "dictionary") {
            store_import::trainDictionary(o, log);
            phase = "lyrics";
        }
        if (phase == "lyrics" && !store_import::writeLyrics(o, summary, log))
            return summary;
        if (phase != "pack" && !buildIndex(o, log))
            return summary;
        summary.complete = store_import::packTrackTable(o, log);
    } catch (const sqlite::SqliteError& e) {
        throw ImportError("import into " + o.store.string() + " stopped: " + e.what());
    }
    return summary;
}

} // namespace yuesheng::service
