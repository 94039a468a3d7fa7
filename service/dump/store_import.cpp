#include "dump/store_import.h"

#include "dump/dump_index.h"
#include "dump/import_index.h"
#include "dump/import_progress.h"
#include "dump/store_file.h"
#include "dump/track_table.h"
#include "store/sqlite_db.h"

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace yuesheng::service {

namespace fs = std::filesystem;

namespace {

// An unset keepGoing means that nobody asks for a stop, so the import runs on.
bool goOn(const ImportOptions& o) {
    return !o.keepGoing || o.keepGoing();
}

// A new store: the dump index's tables and the store's own, made beside and then renamed,
// so that a file named STORE is a store from the start.
void createStore(const ImportOptions& o, const std::function<void(const std::string&)>& log) {
    const fs::path made = o.store.string() + ".new";
    std::error_code ec;
    fs::remove(made, ec);
    // What a store removed while it was made left beside it: its staging and the index's
    // runs would be gone on with as this store's own.
    for (const char* left : {".staging", ".index-runs"})
        fs::remove_all(o.store.string() + left, ec);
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

// Counting at id 0 needs no such row: it fails only when the file is no database or lacks a table
// or its id. Done before the store is made, so that an unreadable dump leaves none behind.
void checkDump(const fs::path& dump) {
    try {
        sqlite::Database db(dump, sqlite::OpenMode::ReadOnlyImmutable);
        db.queryInt("SELECT count(*) FROM tracks WHERE id = 0");
        db.queryInt("SELECT count(*) FROM lyrics WHERE id = 0");
    } catch (const sqlite::SqliteError& e) {
        throw ImportError("cannot read the dump " + dump.string() + ": " + e.what());
    }
}

// The names of a range of the dump's track ids, read on a connection of its own.
struct NameRows {
    struct Row {
        std::int64_t id;
        std::string name, artist, album;
        double duration;
        std::optional<std::int64_t> lyricsId;
    };
    std::vector<Row> rows;
};

class NameReader {
  public:
    explicit NameReader(const fs::path& dump)
        : m_dump(dump, sqlite::OpenMode::ReadOnlyImmutable),
          m_read(m_dump.prepare(
              "SELECT id, name, artist_name, album_name, duration, "
              "last_lyrics_id FROM tracks WHERE id > ?1 AND id <= ?2 ORDER BY id")) {}

    /// The tracks of ids in (after, upTo].
    NameRows read(std::int64_t after, std::int64_t upTo) {
        const sqlite::Done done(m_read);
        m_read.bind(1, after).bind(2, upTo);
        NameRows r;
        while (m_read.step()) {
            NameRows::Row row{m_read.columnInt(0),  m_read.columnText(1),   m_read.columnText(2),
                              m_read.columnText(3), m_read.columnDouble(4), std::nullopt};
            if (!m_read.isNull(5))
                row.lyricsId = m_read.columnInt(5);
            r.rows.push_back(std::move(row));
        }
        return r;
    }

  private:
    sqlite::Database m_dump;
    sqlite::Statement m_read;
};

// The names step: ranges of batchTracks ids, read ahead by as many readers as the import
// has threads (the dump's pages of its tracks lie spread over the file, each read a wait of
// its own) and written in id order, a transaction a range.
bool copyNames(const ImportOptions& o, ImportSummary& summary,
               const std::function<void(const std::string&)>& log) {
    sqlite::Database dump(o.dump, sqlite::OpenMode::ReadOnlyImmutable);
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    // Its WAL checkpointed once, at the end: a checkpoint at a commit, with its syncs, held
    // up the one thread that writes.
    store.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536; "
               "PRAGMA wal_autocheckpoint = 0");
    std::int64_t reached = store.queryInt("SELECT max(id) FROM tracks").value_or(0);
    const std::int64_t total = dump.queryInt("SELECT count(*) FROM tracks").value_or(0);
    const std::int64_t last = dump.queryInt("SELECT max(id) FROM tracks").value_or(0);
    // Counted as they are written: a count of the table a batch grows with the table.
    std::int64_t done = store.queryInt("SELECT count(*) FROM tracks").value_or(0);
    ImportProgress progress(log, "names", total, done);
    // The tracks table alone: the flags, and whether the lyrics row is there, are the
    // lyrics step's, which reads the dump's lyrics in their own order.
    sqlite::Statement put =
        store.prepare("INSERT INTO tracks (id, name, artist_name, album_name, duration, bits, "
                      "lyrics_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    const auto span = static_cast<std::int64_t>(std::max<std::size_t>(o.batchTracks, 1));
    std::vector<std::unique_ptr<NameReader>> readers;
    for (std::size_t i = 0; i < std::max<std::size_t>(o.threads, 1); ++i)
        readers.push_back(std::make_unique<NameReader>(o.dump));
    // Ranges being read, in order; the next one from `asked`.
    std::deque<std::future<NameRows>> ahead;
    std::int64_t asked = reached;
    std::size_t turn = 0;
    const auto askMore = [&] {
        while (ahead.size() < readers.size() && asked < last) {
            const std::int64_t from = asked, upTo = std::min(last, asked + span);
            NameReader& r = *readers[turn++ % readers.size()];
            ahead.push_back(
                std::async(std::launch::async, [&r, from, upTo] { return r.read(from, upTo); }));
            asked = upTo;
        }
    };
    for (bool more = true; more;) {
        if (!goOn(o))
            return false;
        askMore();
        // Each reader is asked again only once its range before is taken.
        const NameRows batch = ahead.empty() ? NameRows{} : ahead.front().get();
        if (!ahead.empty())
            ahead.pop_front();
        sqlite::Transaction t(store);
        for (const NameRows::Row& row : batch.rows) {
            // An empty text kept as NULL, as none is: the order step sorts them as one.
            const auto text = [](const std::string& s) {
                return s.empty() ? std::string_view() : std::string_view(s);
            };
            put.bind(1, row.id).bind(2, text(row.name)).bind(3, text(row.artist));
            put.bind(4, text(row.album));
            put.bind(5, row.duration).bind(6, 0);
            if (row.lyricsId)
                put.bind(7, *row.lyricsId);
            else
                put.bindNull(7);
            put.run();
            put.reset();
        }
        more = !ahead.empty() || asked < last;
        if (!more)
            setMeta(store, "phase", "dictionary");
        t.commit();
        if (!more)
            store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        done += static_cast<std::int64_t>(batch.rows.size());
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
    // Most often built already, beside the lyrics step's pass.
    if (!store_import::buildIndexLists(o, o.threads, log))
        return false;
    std::error_code ec;
    fs::remove_all(o.store.string() + ".index-runs",
                   ec); // of a build that ended before its files went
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

namespace store_import {

bool buildIndexLists(const ImportOptions& o, std::size_t threads,
                     const std::function<void(const std::string&)>& log) {
    const std::string identity = dumpIdentity(o.dump);
    const std::optional<std::int64_t> reached = openDumpIndex(o.store, identity, log);
    if (!reached)
        return true;
    // Track ids as the measure: the build goes by them.
    const std::int64_t last = sqlite::Database(o.dump, sqlite::OpenMode::ReadOnlyImmutable)
                                  .queryInt("SELECT max(id) FROM tracks")
                                  .value_or(0);
    // 100% once the lists are written too, not when the last track is read.
    ImportProgress progress(log, "index", last);
    ImportIndexOptions io;
    io.dump = o.dump;
    io.index = o.store;
    io.runs = o.store.string() + ".index-runs";
    io.batchTracks = o.batchTracks;
    io.runTracks = o.batchTracks * 4;
    io.threads = std::max<std::size_t>(threads, 1);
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
    return true;
}

} // namespace store_import

ImportSummary importDump(const ImportOptions& o,
                         const std::function<void(const std::string&)>& given) {
    // Steps run beside each other log from their own threads: one line at a time.
    std::mutex logging;
    const std::function<void(const std::string&)> log = [&](const std::string& line) {
        std::lock_guard lock(logging);
        given(line);
    };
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
        if (phase == "names" || phase == "dictionary") {
            // The dictionary read from the dump while the names are copied.
            std::future<std::string> dictionary = std::async(
                std::launch::async, [&] { return store_import::trainDictionary(o, log); });
            // And the names' one, which the tracks step would train alone.
            std::future<std::string> names = std::async(
                std::launch::async, [&] { return store_import::trainNamesDictionary(o, log); });
            bool named = true;
            try {
                named = phase != "names" || copyNames(o, summary, log);
            } catch (...) {
                dictionary.wait();
                names.wait();
                throw;
            }
            const std::string trained = dictionary.get(), trainedNames = names.get();
            if (!named)
                return summary;
            store_import::keepNamesDictionary(o, trainedNames);
            store_import::keepDictionary(o, trained);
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
