#include "dump/dump_index.h"

#include "dump/dump_postings.h"
#include "dump/exact_buckets.h"
#include "dump/index_folding.h"
#include "store/index_file.h"
#include "store/retry_delay.h"
#include "store/sqlite_db.h"

#include <algorithm>
#include <charconv>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace yuesheng::service {

namespace fs = std::filesystem;

namespace {

// Bump with any change to the tables or to foldedText, whose output the grams and the
// exact keys are made of; an index of an older format is removed and built anew (another
// one is set aside). 4: the folding of width and of the Chinese script; the albums' grams.
// 5: tokens by their bytes, the rare lists and the exact keys packed in rows, lists
// Rice-coded. 6: rare entries with their length in one byte and their characters packed,
// exact pairs bit-packed, posting rows four to a page; the tracks' artists and albums kept
// once (track_artists, track_albums), their numbers packed in bits. 7: common 2-grams kept
// as their residual beside their covering trigrams (covers); the tracks' columns in
// whichever of four codes is the shortest, their blocks cut to fill their pages, their
// texts in bare zstd frames; posting rows of any length up to postingBytes, cut to fill
// their pages (posting_pages.h). 8: rare entries' ids (and their keys' hash bits)
// Rice-coded in bits, with rare_span in meta; exact rows by their first key, cut to fill
// their pages.
constexpr std::string_view indexFormat = "8";

// A format's number; 0 for what is none.
int formatNumber(std::string_view format) {
    // The whole string has to be a number: "4" gives 4, while "4b" and "" give 0, which
    // openDumpIndex takes for older than any real format.
    int n = 0;
    const auto [end, ec] = std::from_chars(format.data(), format.data() + format.size(), n);
    return ec == std::errc() && end == format.data() + format.size() ? n : 0;
}

// Tokens whose lists one transaction of the last step copies.
constexpr std::size_t tokensPerStep = 20000;

void logProgress(const std::function<void(const std::string&)>& log, const fs::path& dump,
                 std::int64_t reached, std::int64_t last) {
    const int percent = last > 0 ? static_cast<int>(reached * 100 / last) : 100;
    log("indexing " + dump.string() + ": track " + std::to_string(reached) + " of " +
        std::to_string(last) + " (" + std::to_string(percent) + "%)");
}

} // namespace

std::string_view dumpIndexFormat() {
    return indexFormat;
}

fs::path dumpIndexPath(const fs::path& dump, const std::optional<fs::path>& besideFolder) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::absolute(dump), ec);
    struct stat st {};
    ::stat(dump.c_str(), &st);
    // Size and time in whole seconds are part of the name, so a dump for which either differs gets
    // a file of its own; both are 0 when stat fails, as st starts zeroed.
    const auto size = static_cast<long long>(st.st_size);
    const auto time = static_cast<long long>(st.st_mtim.tv_sec);
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(fnv1a((ec ? dump : real).string())));
    const std::string name = "dump-" + std::string(hash) + "-" + std::to_string(size) + "-" +
                             std::to_string(time) + ".sqlite";
    if (besideFolder)
        return *besideFolder / name;
    // The folder index's cache folder.
    return cacheDirectory() / name;
}

std::string dumpIdentity(const fs::path& dump) {
    std::error_code ec;
    // The time is the file clock's full count, finer than the seconds in the file name: two dumps
    // that share a name can still differ here, and openDumpIndex then sets the old index aside.
    return fs::weakly_canonical(fs::absolute(dump), ec).string() + "\n" +
           std::to_string(fs::file_size(dump, ec)) + "\n" +
           std::to_string(fs::last_write_time(dump, ec).time_since_epoch().count());
}

std::optional<std::int64_t> openDumpIndex(const fs::path& indexFile, const std::string& identity,
                                          const std::function<void(const std::string&)>& log) {
    std::error_code ec;
    fs::create_directories(indexFile.parent_path(), ec);
    // Two attempts at most: unless the disk itself fails, the first failure clears the file out of
    // the way and the second attempt makes a new one, whose failure goes to the caller.
    for (int attempt = 0;; ++attempt) {
        // Asked before opening, which may create the file: the handler below removes only a file
        // this attempt made.
        const bool existed = fs::exists(indexFile, ec);
        try {
            sqlite::Database db(indexFile, sqlite::OpenMode::ReadWriteCreate);
            // Also true of a file whose creation was cut short, as its tables come in one
            // transaction.
            if (db.queryInt("SELECT count(*) FROM sqlite_schema") == 0) {
                // Incremental: the pages the last merge of the gram index frees go back.
                db.exec("PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL");
                sqlite::Transaction t(db);
                db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
                        "CREATE TABLE exact_keys (key INTEGER, id INTEGER, PRIMARY KEY "
                        "(key, id)) WITHOUT ROWID;" +
                        std::string(exactTable) +
                        "CREATE TABLE flags (id INTEGER PRIMARY KEY, bits INTEGER);"
                        "CREATE TABLE gram_counts (token TEXT PRIMARY KEY, tracks INTEGER) "
                        "WITHOUT ROWID;"
                        "CREATE VIRTUAL TABLE grams USING fts5(g, content='', detail=none, "
                        "columnsize=0, tokenize='ascii');" +
                        std::string(postingsTable));
                sqlite::Statement put = db.prepare("INSERT INTO meta VALUES (?1, ?2)");
                for (const auto& [k, v] :
                     {std::pair<std::string_view, std::string>{"format", std::string(indexFormat)},
                      {"dump", identity},
                      {"reached", "0"},
                      {"posted", ""},
                      {"built", "0"}}) {
                    put.bind(1, k).bind(2, v).run();
                    put.reset();
                }
                t.commit();
                return 0;
            }
            db.exec("PRAGMA journal_mode = WAL");
            sqlite::Statement get = db.prepare("SELECT value FROM meta WHERE key = ?1");
            const auto value = [&](std::string_view key) -> std::optional<std::string> {
                get.bind(1, key);
                std::optional<std::string> v;
                if (get.step())
                    v = get.columnText(0);
                get.reset();
                return v;
            };
            const std::optional<std::string> format = value("format");
            const bool ofThisDump = value("dump") == identity;
            // Only an older format of this very dump is deleted. With "5" current, "4" goes that
            // way, while "6", a missing format or another dump's index is set aside below.
            if (format && ofThisDump && formatNumber(*format) < formatNumber(indexFormat))
                throw OlderIndex("format " + *format + ", not " + std::string(indexFormat));
            if (format != indexFormat || !ofThisDump)
                throw std::runtime_error("it belongs to another dump or version");
            if (value("built") == "1")
                return std::nullopt;
            return std::stoll(value("reached").value_or("0"));
        } catch (const OlderIndex& e) {
            if (attempt > 0)
                throw;
            log("the dump index " + indexFile.string() + " is of an older version (" + e.what() +
                ")");
            discardIndex(indexFile, log);
        } catch (const std::exception& e) {
            // Its place failed it (read-only, full): nothing to set aside; a file made now goes.
            const auto* sql = dynamic_cast<const sqlite::SqliteError*>(&e);
            if (attempt > 0 || (sql && sql->storageFault())) {
                if (!existed)
                    removeIndexFile(indexFile);
                throw;
            }
            log("the dump index " + indexFile.string() + " is not used (" + e.what() +
                "); building a new one");
            setAside(indexFile, log);
        }
    }
}

DumpIndexBuilder::DumpIndexBuilder(fs::path dump, fs::path indexFile, std::int64_t fromId,
                                   std::size_t batchTracks,
                                   std::function<void(const std::string&)> log,
                                   std::function<void()> whenBuilt,
                                   std::function<void(std::int64_t, std::int64_t)> progress,
                                   std::size_t threads)
    : m_dump(std::move(dump)), m_indexFile(std::move(indexFile)), m_batchTracks(batchTracks),
      m_threads(threads), m_log(std::move(log)), m_whenBuilt(std::move(whenBuilt)),
      m_progress(std::move(progress)) {
    // fromId serves this line only; run() reads the id reached from the index itself.
    if (fromId > 0)
        m_log("indexing " + m_dump.string() + " goes on after track " + std::to_string(fromId));
    m_thread = std::thread([this] {
        keepBuilding();
        // Set for a stop or a failure too; the release pairs with the acquire in finished(), so
        // whoever sees true also sees what the build wrote.
        m_finished.store(true, std::memory_order_release);
    });
}

DumpIndexBuilder::~DumpIndexBuilder() {
    stop();
}

void DumpIndexBuilder::stop() {
    {
        // The flag changes under the mutex so that it cannot fall between keepBuilding()'s check
        // and its sleep, where the notification would be lost and the pause last its full length.
        std::lock_guard lock(m_stopMutex);
        m_stop.store(true, std::memory_order_release);
    }
    m_stopped.notify_all();
    wait();
}

void DumpIndexBuilder::wait() {
    // A second call finds nothing to join, as when the destructor follows stop(). The calls must
    // not come from two threads at a time, nor from the build's own thread, on which the callbacks
    // run.
    if (m_thread.joinable())
        m_thread.join();
}

void DumpIndexBuilder::keepBuilding() {
    RetryDelay delay;
    // Stays true once set: the pause is logged once, and each later run() logs where it goes on.
    bool paused = false;
    for (;;) {
        try {
            run(paused);
            return;
        } catch (const sqlite::SqliteError& e) {
            // A full disk, a failing one: what is committed holds, and the space may clear.
            if (!e.storageFault()) {
                m_log("indexing " + m_dump.string() + " stopped: " + e.what());
                return;
            }
            if (!paused)
                m_log("indexing " + m_dump.string() + " paused (" + e.what() +
                      "); trying again every few seconds");
            paused = true;
        } catch (const std::exception& e) {
            m_log("indexing " + m_dump.string() + " stopped: " + e.what());
            return;
        }
        std::unique_lock lock(m_stopMutex);
        // Answers the predicate: true at a stop, even one asked before the wait began; false once
        // the delay is over, for another try.
        if (m_stopped.wait_for(lock, delay.next(),
                               [this] { return m_stop.load(std::memory_order_acquire); }))
            return;
    }
}

bool DumpIndexBuilder::finish(sqlite::Database& index, std::int64_t lastId) {
    index.exec("INSERT INTO grams (grams) VALUES ('optimize')");
    std::string posted;
    {
        // In a scope of its own: a SELECT left open on this connection would make the DROP TABLEs
        // below fail.
        sqlite::Statement get = index.prepare("SELECT value FROM meta WHERE key = 'posted'");
        if (get.step())
            posted = get.columnText(0);
    }
    sqlite::Statement progress = index.prepare("UPDATE meta SET value = ?1 WHERE key = 'posted'");
    m_log("indexing " + m_dump.string() + ": the lists of the words");
    const bool complete = writePostings(
        index, posted, tokensPerStep,
        [&](const std::string& token) {
            progress.bind(1, token).run();
            progress.reset();
        },
        [this] { return !m_stop.load(std::memory_order_acquire); }, lastId);
    if (!complete)
        return false;
    {
        // What only the build reads goes with the copy of the exact keys.
        sqlite::Transaction t(index);
        // Copy, drops and the built mark commit as one: a file has either the build's tables and
        // built 0, or none of them and built 1, so a cut here just repeats the step.
        writeExactRows(index);
        index.exec("DROP TABLE grams; DROP TABLE gram_counts; DROP TABLE exact_keys;"
                   "DROP TABLE rare_build;"
                   "UPDATE meta SET value = '1' WHERE key = 'built'");
        t.commit();
    }
    // After the commit, since a checkpoint cannot run within a transaction: this is to give back
    // the pages the drops freed and to empty the WAL.
    index.exec("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
}

void DumpIndexBuilder::run(bool resumed) {
    using Clock = std::chrono::steady_clock;
    sqlite::Database dump(m_dump, sqlite::OpenMode::ReadOnlyImmutable);
    sqlite::Database index(m_indexFile, sqlite::OpenMode::ReadWrite);
    index.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536");
    // What the last committed batch reached (this run's, or an earlier one's).
    std::int64_t reached = 0;
    {
        sqlite::Statement get = index.prepare("SELECT value FROM meta WHERE key = 'reached'");
        if (get.step())
            reached = std::stoll(get.columnText(0));
    }
    if (resumed)
        m_log("indexing " + m_dump.string() + " goes on after track " + std::to_string(reached));
    const std::int64_t last = dump.queryInt("SELECT max(id) FROM tracks").value_or(0);
    sqlite::Statement read = dump.prepare(
        "SELECT t.id, t.name, t.artist_name, l.has_synced_lyrics, l.instrumental, t.album_name "
        "FROM tracks t "
        "LEFT JOIN lyrics l ON l.id = t.last_lyrics_id WHERE t.id > ?1 ORDER BY t.id LIMIT ?2");
    sqlite::Statement exact = index.prepare("INSERT OR IGNORE INTO exact_keys VALUES (?1, ?2)");
    sqlite::Statement flags = index.prepare("INSERT OR REPLACE INTO flags VALUES (?1, ?2)");
    sqlite::Statement grams = index.prepare("INSERT INTO grams (rowid, g) VALUES (?1, ?2)");
    sqlite::Statement count =
        index.prepare("INSERT INTO gram_counts VALUES (?1, ?2) "
                      "ON CONFLICT (token) DO UPDATE SET tracks = tracks + excluded.tracks");
    sqlite::Statement progress = index.prepare("UPDATE meta SET value = ?1 WHERE key = 'reached'");

    const auto started = Clock::now();
    auto logged = Clock::time_point();
    while (!m_stop.load(std::memory_order_acquire)) {
        sqlite::Transaction batch(index);
        std::unordered_map<std::string, std::int64_t> counts;
        std::vector<NamedTrack> tracks;
        {
            const sqlite::Done done(read);
            read.bind(1, reached).bind(2, static_cast<std::int64_t>(m_batchTracks));
            while (read.step())
                tracks.push_back({read.columnInt(0), read.columnText(1), read.columnText(2),
                                  read.columnText(5),
                                  (read.columnInt(3) ? SyncedLyrics : std::int64_t{0}) |
                                      (read.columnInt(4) ? Instrumental : std::int64_t{0})});
        }
        const std::size_t n = tracks.size();
        if (n > 0)
            reached = tracks.back().id;
        const std::vector<std::optional<TrackIndexEntries>> folded = entriesOf(tracks, m_threads);
        for (std::size_t i = 0; i < n; ++i) {
            const std::optional<TrackIndexEntries>& entries = folded[i];
            if (!entries)
                continue; // nothing to list it by
            const std::int64_t id = tracks[i].id;
            for (const std::int64_t key : entries->exactKeys) {
                exact.bind(1, key).bind(2, id).run();
                exact.reset();
            }
            flags.bind(1, id).bind(2, tracks[i].bits).run();
            flags.reset();
            std::string document;
            for (const std::string& gram : entries->grams) {
                document.append(document.empty() ? "" : " ").append(gram);
                ++counts[gram];
            }
            grams.bind(1, id).bind(2, document).run();
            grams.reset();
        }
        for (const auto& [token, tracks] : counts) {
            count.bind(1, token).bind(2, tracks).run();
            count.reset();
        }
        progress.bind(1, std::to_string(reached)).run();
        progress.reset();
        batch.commit();
        if (n < m_batchTracks) {
            if (!finish(index, std::max(reached, last)))
                return;
            const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
            m_log("indexed " + m_dump.string() + " up to track " + std::to_string(reached) +
                  " in " + std::to_string(static_cast<long>(seconds + 0.5)) + " s");
            if (m_whenBuilt)
                m_whenBuilt();
            return;
        }
        if (m_progress) {
            m_progress(reached, last);
        } else if (Clock::now() - logged > std::chrono::seconds(5)) {
            logged = Clock::now();
            logProgress(m_log, m_dump, reached, last);
        }
    }
}

} // namespace yuesheng::service
