/*
 * Answers song searches and lookups by id from a read-only SQLite dump and a separate index file.
 * The constructor checks the dump, opens the index and, when that is not complete, starts a
 * builder; searches can be answered meanwhile. Each call leases a Reader, one connection with its
 * prepared statements, from a pool of at most maxReaders. A search gathers candidates by exact
 * key, then by words, ranks and sorts them, and fetches the remaining fields last; record() and
 * lyrics() share readRow(). An SQLite error in these calls is logged and gives an empty answer,
 * while an unusable dump makes the constructor throw.
 */
#include "lib/dump_store.h"

#include "lib/dump_index.h"
#include "lib/dump_postings.h"
#include "lib/lyric_index_db.h"
#include "lib/sqlite_db.h"
#include "lib/upstream_answer.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace yuesheng::service {

namespace fs = std::filesystem;

namespace {

// The columns the service reads; a dump may have more.
const std::vector<std::pair<std::string, std::vector<std::string>>> requiredColumns = {
    {"tracks", {"id", "name", "artist_name", "album_name", "duration", "last_lyrics_id"}},
    {"lyrics",
     {"id", "plain_lyrics", "synced_lyrics", "track_id", "has_synced_lyrics", "instrumental"}},
};

// Throws DumpError unless the dump opens and has the tables and columns in requiredColumns; extra
// ones are ignored. Running this first gives a readable message at start-up instead of a failed
// prepare in some later Reader.
void checkDump(const fs::path& dump) {
    std::error_code ec;
    if (!fs::is_regular_file(dump, ec))
        throw DumpError("cannot open the dump " + dump.string() + ": no such file");
    try {
        sqlite::Database db(dump, sqlite::OpenMode::ReadOnlyImmutable);
        sqlite::Statement info = db.prepare("SELECT name FROM pragma_table_info(?1)");
        for (const auto& [table, columns] : requiredColumns) {
            info.bind(1, table);
            std::set<std::string> present;
            while (info.step())
                present.insert(info.columnText(0));
            info.reset();
            if (present.empty())
                throw DumpError(dump.string() + " is no lyrics database dump: it has no table " +
                                table);
            std::string missing;
            // Names every absent column at once, not just the first: without album_name and
            // duration the text becomes "album_name, duration".
            for (const std::string& c : columns)
                if (!present.contains(c))
                    missing += (missing.empty() ? "" : ", ") + c;
            if (!missing.empty())
                throw DumpError(dump.string() + " is no lyrics database dump: its table " +
                                table + " lacks " + missing);
        }
    } catch (const sqlite::SqliteError& e) {
        throw DumpError("cannot read the dump " + dump.string() + ": " + e.what());
    }
}

// Path, size and modification time, one per line, so a moved, resized or rewritten dump gets
// another identity. openDumpIndex receives it along with the index file. The path is made
// canonical first, so different spellings of one place give the same text.
std::string identityOf(const fs::path& dump) {
    std::error_code ec;
    return fs::weakly_canonical(fs::absolute(dump), ec).string() + "\n" +
           std::to_string(fs::file_size(dump, ec)) + "\n" +
           std::to_string(fs::last_write_time(dump, ec).time_since_epoch().count());
}

// Columns 1 and 2 of the search statements: what a match is decided on.
constexpr std::string_view searchColumns = "t.name, t.artist_name ";

// BEGIN on construction, COMMIT (a read ends so) on destruction.
class ReadTransaction {
  public:
    explicit ReadTransaction(sqlite::Database& db) : m_db(db) { m_db.exec("BEGIN"); }
    // A destructor that threw while another exception was unwinding would end the process, hence
    // the catch here.
    ~ReadTransaction() {
        try {
            m_db.exec("COMMIT");
        } catch (const sqlite::SqliteError&) {
            // A read has nothing to keep; SQLite ended it already.
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

  private:
    sqlite::Database& m_db;
};

// A match with its folded names kept beside it: they serve the ranking first and the sort order
// later, without being folded again.
struct Hit {
    FoundSong found;
    std::string foldedTitle, foldedSinger;
};

} // namespace

// The order of the members matters. db comes first, so it is open before any statement is prepared
// and closed after they are gone. exact comes next because its initialiser attaches the index, and
// counts, built and details name tables of ix. One Reader serves one call at a time, since its
// statements hold a position and bound values.
struct DumpStore::Reader {
    sqlite::Database db;
    sqlite::Statement exact, track, details, counts, built, record, lyrics;
    std::vector<sqlite::Statement> lists; // matchTokens of them, for the posting cursors
    std::optional<sqlite::Statement> grams; // while the build has not written the lists

    // The dump is the main database (read in place, without locks); the index is attached.
    explicit Reader(const DumpStoreOptions& o)
        : db(o.dump, sqlite::OpenMode::ReadOnlyImmutable), exact(attach(db, o.indexFile)),
          track(db.prepare("SELECT t.id, " + std::string(searchColumns) +
                           "FROM tracks t WHERE t.id = ?1")),
          details(db.prepare("SELECT t.album_name, t.duration, f.bits FROM tracks t "
                             "LEFT JOIN ix.flags f ON f.id = t.id WHERE t.id = ?1")),
          counts(db.prepare("SELECT tracks FROM ix.gram_counts WHERE token = ?1")),
          built(db.prepare("SELECT value = '1' FROM ix.meta WHERE key = 'built'")),
          record(db.prepare("SELECT t.name, t.artist_name, t.album_name, t.duration, "
                            "l.has_synced_lyrics, l.instrumental FROM tracks t "
                            "LEFT JOIN lyrics l ON l.id = t.last_lyrics_id WHERE t.id = ?1")),
          lyrics(db.prepare("SELECT t.name, t.artist_name, t.album_name, l.synced_lyrics, "
                            "l.plain_lyrics FROM tracks t "
                            "JOIN lyrics l ON l.id = t.last_lyrics_id WHERE t.id = ?1")) {
        // A statement can stand at only one row, and the lists of several tokens are open together
        // in find(), so each token needs a statement of its own.
        for (std::size_t i = 0; i < matchTokens; ++i)
            lists.push_back(db.prepare("SELECT last, ids FROM ix.postings WHERE token = ?1 "
                                       "AND last >= ?2 ORDER BY last"));
    }

    // False as well when the meta row does not exist yet. It is asked anew in each word search
    // because a pooled Reader can outlive the build; within find()'s transaction the answer fits
    // the tables read after it.
    bool listsWritten() {
        const sqlite::Done done(built);
        return built.step() && built.columnInt(0) != 0;
    }
    // Prepared at first use, so a Reader that only ever sees the finished lists does not need
    // ix.grams to exist. In SQLite, CROSS JOIN fixes the loop order: the matches are found first,
    // then each track is looked up by its id.
    sqlite::Statement& gramTable() {
        if (!grams)
            grams = db.prepare("SELECT grams.rowid, " + std::string(searchColumns) +
                               "FROM ix.grams CROSS JOIN tracks t ON t.id = grams.rowid "
                               "WHERE grams MATCH ?1 LIMIT ?2");
        return *grams;
    }

    // Does the connection's set-up and returns the first statement, so that it can run inside the
    // constructor's initialiser list, ahead of the statements that need ix. The busy timeout is
    // set before ATTACH because the builder may be writing to the index file at that moment.
    static sqlite::Statement attach(sqlite::Database& db, const fs::path& indexFile) {
        db.setBusyTimeout(std::chrono::seconds(5));
        sqlite::Statement a = db.prepare("ATTACH DATABASE ?1 AS ix");
        a.bind(1, indexFile.string()).run();
        // Caches of a few MiB per connection (maxReaders of them): the system's page cache
        // holds the rest of the files for all.
        db.exec("PRAGMA query_only = 1; PRAGMA main.cache_size = -4096;"
                "PRAGMA ix.cache_size = -2048");
        return db.prepare("SELECT e.id, " + std::string(searchColumns) +
                          "FROM ix.exact e CROSS JOIN tracks t ON t.id = e.id "
                          "WHERE e.key = ?1 LIMIT ?2");
    }
};

// A reader taken from the pool for one call, given back at its end.
class DumpStore::Lease {
  public:
    // Takes over the Reader; the store must outlive the lease, which keeps a reference to it.
    Lease(DumpStore& store, std::unique_ptr<Reader> r) : m_store(store), m_reader(std::move(r)) {}
    Lease(Lease&&) = default;
    // A lease that was moved from holds no Reader and gives nothing back. Otherwise the Reader
    // goes to the idle list under the lock, and one waiting call is woken.
    ~Lease() {
        if (!m_reader)
            return;
        std::lock_guard lock(m_store.m_readersMutex);
        m_store.m_idle.push_back(std::move(m_reader));
        m_store.m_readerFree.notify_one();
    }
    Reader* operator->() const { return m_reader.get(); }
    Reader& get() const { return *m_reader; }

  private:
    DumpStore& m_store;
    std::unique_ptr<Reader> m_reader;
};

// No value from openDumpIndex means that there is nothing to build, so m_indexed is set at once
// and m_builder stays null. A value is handed to the builder as the point reached so far.
DumpStore::DumpStore(DumpStoreOptions options, std::function<void(const std::string&)> log)
    : m_options(std::move(options)), m_log(std::move(log)) {
    checkDump(m_options.dump);
    const std::optional<std::int64_t> reached =
        openDumpIndex(m_options.indexFile, identityOf(m_options.dump), m_log);
    if (!reached) {
        m_indexed = true;
        return;
    }
    m_builder = std::make_unique<DumpIndexBuilder>(
        m_options.dump, m_options.indexFile, *reached, m_options.batchTracks, m_log, [this] {
            // The flag changes under the mutex, so waitUntilIndexed() cannot miss the notification
            // between testing the flag and going to sleep.
            std::lock_guard lock(m_indexedMutex);
            m_indexed = true;
            m_indexedChanged.notify_all();
        });
}

// The builder's callback uses m_indexedMutex and m_indexedChanged, so the builder is stopped
// before any member is destroyed.
DumpStore::~DumpStore() {
    stopIndexing();
}

// Does nothing when the index was complete at the start. The destructor calls it too, so stop()
// has to bear a second call.
void DumpStore::stopIndexing() {
    if (m_builder)
        m_builder->stop();
}

// Returns true at once if the index is ready, false if the timeout passes first. A timeout of zero
// just asks for the present state.
bool DumpStore::waitUntilIndexed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_indexedMutex);
    return m_indexedChanged.wait_for(lock, timeout, [this] { return m_indexed; });
}

// Prefers the idle Reader given back last, opens a new one while fewer than maxReaders exist, and
// otherwise blocks. A call that already holds a lease must not ask for another: if every Reader
// were held that way, none would come back.
DumpStore::Lease DumpStore::reader() {
    std::unique_lock lock(m_readersMutex);
    m_readerFree.wait(lock, [this] { return !m_idle.empty() || m_opened < maxReaders; });
    if (!m_idle.empty()) {
        std::unique_ptr<Reader> r = std::move(m_idle.back());
        m_idle.pop_back();
        return Lease(*this, std::move(r));
    }
    // The place is counted before the lock is released, so calls opening at the same time cannot
    // exceed maxReaders, and the slow opening does not hold up those that return or take a Reader.
    ++m_opened;
    lock.unlock();
    try {
        return Lease(*this, std::make_unique<Reader>(m_options));
    } catch (...) {
        // A failed opening gives its place back and wakes a waiter, which may now try itself;
        // otherwise the pool would shrink for good.
        lock.lock();
        --m_opened;
        m_readerFree.notify_one();
        throw;
    }
}

std::vector<FoundSong> DumpStore::search(const Query& query, std::size_t limit) {
    return find(query, limit, true);
}

// Skips the pass by words, and find() also drops a Partial match that the exact key may bring up.
std::vector<FoundSong> DumpStore::searchExact(const Query& query, std::size_t limit) {
    return find(query, limit, false);
}

std::vector<FoundSong> DumpStore::find(const Query& query, std::size_t limit, bool everyWord) {
    if (query.empty() || limit == 0)
        return {};
    std::vector<FoundSong> found;
    try {
        // Declared before the transaction and so destroyed after it: COMMIT runs before another
        // call can get this connection.
        Lease r = reader();
        // One read of the index for all the statements below, not one each.
        const ReadTransaction read(r->db);
        std::vector<Hit> hits;
        std::unordered_set<std::int64_t> seen;
        // A candidate, the row of a statement that answers (id, title, singer): kept when
        // it matches.
        const auto consider = [&](const sqlite::Statement& row) {
            const std::int64_t id = row.columnInt(0);
            // The pass by words can meet a track that the exact key already gave. Such a repeat
            // returns false and does not use up the match budget.
            if (!seen.insert(id).second)
                return false;
            Hit h;
            h.found.record.id = id;
            h.found.record.title = repairUtf8(row.columnText(1));
            h.found.record.singer = repairUtf8(row.columnText(2));
            h.foldedTitle = normaliseBlanks(foldAscii(h.found.record.title));
            h.foldedSinger = normaliseBlanks(foldAscii(h.found.record.singer));
            const std::optional<MatchRank> rank = query.rank(h.foldedTitle, h.foldedSinger);
            // A title that is empty once blanks are normalised is no answer, which agrees with
            // record() and lyrics(), where such a track is refused.
            if (!rank || h.foldedTitle.empty() || (!everyWord && *rank == MatchRank::Partial))
                return false;
            h.found.rank = *rank;
            hits.push_back(std::move(h));
            return true;
        };
        // Two limits apply: candidateBudget caps the rows the statement yields, matchBudget those
        // that consider() keeps. The count starts at zero on each call, so matches by exact key
        // take nothing from the pass by words.
        const auto collect = [&](sqlite::Statement& run, auto key) {
            const sqlite::Done done(run);
            run.bind(1, key).bind(2, static_cast<std::int64_t>(candidateBudget));
            for (std::size_t kept = 0; kept < matchBudget && run.step();)
                kept += consider(run);
        };
        // The exact ranks first (by key, whatever the words' frequency), then every word.
        collect(r->exact, exactKey(query.normalised()));
        if (everyWord) {
            // A token without a row in gram_counts counts as 0, meaning that no track holds it.
            const std::vector<std::string> tokens =
                selectiveTokens(query, [&](const std::string& token) {
                    const sqlite::Done done(r->counts);
                    return r->counts.bind(1, token).step() ? r->counts.columnInt(0) : 0;
                });
            if (tokens.empty()) {
                // no word of the query is in any track
            } else if (!r->listsWritten()) {
                collect(r->gramTable(), gramTableMatch(tokens));
            } else {
                std::vector<PostingCursor> lists;
                // r->lists has matchTokens statements, so there must not be more tokens than that.
                for (std::size_t i = 0; i < tokens.size(); ++i)
                    lists.emplace_back(r->lists[i], tokens[i]);
                std::size_t kept = 0;
                // An id common to the lists is only a candidate, because they cover the chosen
                // tokens and not the whole query; consider() ranks it. An id with no row in tracks
                // is passed over.
                for (const std::int64_t id : intersect(lists, candidateBudget)) {
                    if (kept == matchBudget)
                        break;
                    const sqlite::Done done(r->track);
                    if (r->track.bind(1, id).step())
                        kept += consider(r->track);
                }
            }
        }

        // Sorting pointers leaves the strings in place. They stay valid because hits no longer
        // grows from here on.
        std::vector<const Hit*> order;
        for (const Hit& h : hits)
            order.push_back(&h);
        // With 50 hits and a limit of 10 only the first 10 places are put in order; with 3 hits
        // best is the end and all 3 are sorted. The id comes last in the comparison, so equal
        // names still have a fixed order.
        const auto best = order.begin() + static_cast<std::ptrdiff_t>(std::min(limit, order.size()));
        std::partial_sort(order.begin(), best, order.end(), [](const Hit* a, const Hit* b) {
            return std::tie(a->found.rank, a->foldedTitle, a->foldedSinger, a->found.record.id) <
                   std::tie(b->found.rank, b->foldedTitle, b->foldedSinger, b->found.record.id);
        });
        // The rest of each record only for those answered.
        for (auto it = order.begin(); it != best; ++it) {
            FoundSong f = (*it)->found;
            sqlite::Statement& run = r->details;
            const sqlite::Done done(run);
            // A track without a row in ix.flags still gives a row here through the LEFT JOIN; its
            // NULL bits read as 0, so both flags are false.
            if (run.bind(1, f.record.id).step()) {
                f.record.album = repairUtf8(run.columnText(0));
                f.record.duration = run.columnDouble(1);
                f.record.synced = (run.columnInt(2) & SyncedLyrics) != 0;
                f.record.instrumental = (run.columnInt(2) & Instrumental) != 0;
            }
            found.push_back(std::move(f));
        }
    } catch (const sqlite::SqliteError& e) {
        // Matches already gathered are dropped too: the caller gets either a full answer or none.
        m_log("searching " + m_options.dump.string() + " failed: " + e.what());
        return {};
    }
    return found;
}

// Runs one of the Reader's statements for one id. The statement is named by a member pointer
// because the Reader is known only once leased. read must copy what it needs, as the row is gone
// after the return. A missing row, a row that read refuses and an SQLite error all give nullopt;
// only the error is logged.
template <class Value, class Read>
std::optional<Value> DumpStore::readRow(sqlite::Statement Reader::*statement, std::int64_t id,
                                        std::string_view what, Read read) {
    try {
        Lease r = reader();
        sqlite::Statement& run = r.get().*statement;
        const sqlite::Done done(run);
        if (!run.bind(1, id).step())
            return std::nullopt;
        return read(run);
    } catch (const sqlite::SqliteError& e) {
        m_log("reading " + std::string(what) + " " + std::to_string(id) + " of " +
              m_options.dump.string() + " failed: " + e.what());
        return std::nullopt;
    }
}

// Takes the two flags from the lyrics table instead of ix.flags, so the answer does not depend on
// how far the index has got. A track without lyrics is still found, with both flags false.
std::optional<SongRecord> DumpStore::record(std::int64_t id) {
    return readRow<SongRecord>(
        &Reader::record, id, "track", [id](sqlite::Statement& run) -> std::optional<SongRecord> {
            SongRecord s;
            s.id = id;
            s.title = repairUtf8(run.columnText(0));
            s.singer = repairUtf8(run.columnText(1));
            s.album = repairUtf8(run.columnText(2));
            s.duration = run.columnDouble(3);
            s.synced = run.columnInt(4) != 0;
            s.instrumental = run.columnInt(5) != 0;
            if (normaliseBlanks(s.title).empty())
                return std::nullopt;
            return s;
        });
}

// Gives only tracks with synced lyrics; one that has plain lyrics alone gets nullopt.
std::optional<SongLyrics> DumpStore::lyrics(std::int64_t id) {
    return readRow<SongLyrics>(
        &Reader::lyrics, id, "the lyrics of track",
        [id](sqlite::Statement& run) -> std::optional<SongLyrics> {
            UpstreamRecord u;
            u.id = id;
            u.title = repairUtf8(run.columnText(0));
            u.artist = repairUtf8(run.columnText(1));
            u.album = repairUtf8(run.columnText(2));
            u.syncedLyrics = repairUtf8(run.columnText(3));
            // Decided by the text itself, not by the has_synced_lyrics column, so a set flag with
            // an empty text still gives no answer.
            u.synced = !u.syncedLyrics.empty();
            if (!u.synced || normaliseBlanks(u.title).empty())
                return std::nullopt;
            SongLyrics l;
            l.lrc = taggedLrc(u);
            // NULL leaves plain as it was constructed, while an empty text is assigned like any
            // other.
            if (!run.isNull(4))
                l.plain = repairUtf8(run.columnText(4));
            return l;
        });
}

} // namespace yuesheng::service
