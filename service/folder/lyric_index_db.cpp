/*
 * Opens the SQLite index after checking whose it is, and turns the indexer's findings about files
 * into rows. openForWriting goes through openChecked, which accepts, creates or rejects the file,
 * and the connection it returns is handed to an IndexWriter holding the prepared statements. Each
 * song lives in two places, its row in entries and its gram document in grams, joined by gkey;
 * putSong, putOther and remove read the old row first because the old text is needed to take the
 * old grams out. Those methods open no transaction, so their statements succeed or fail together
 * only inside one the caller holds.
 */
#include "folder/lyric_index_db.h"

#include "store/grams.h"
#include "store/index_file.h"
#include "store/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

namespace yuesheng::service::folder_index {

namespace fs = std::filesystem;

namespace {

// "YSFI": this file is a yuesheng folder index. Bump schemaVersion with any change below
// or to foldedText, whose output the columns ftitle and fsinger and the grams hold; an
// older file is then removed and rebuilt from the folder (a newer one is set aside). 4:
// the folding of width and of the Chinese script.
constexpr std::int32_t applicationId = 0x59534649;
constexpr int schemaVersion = 4;

// The journal mode stands before BEGIN because SQLite cannot switch to WAL inside a transaction.
// BEGIN has no COMMIT here: openChecked adds the folder and the version numbers, then commits.
// AUTOINCREMENT keeps the id of a deleted row from being given to another file.
constexpr std::string_view schema = R"(
PRAGMA journal_mode = WAL;
BEGIN;
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
-- One row per .lrc entry of the folder. state 0: a song; 1: no song (bad content, too
-- large, not a file); 2: could not be read, tried again later.
CREATE TABLE entries(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name BLOB NOT NULL UNIQUE,
    dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL,
    mtime INTEGER NOT NULL, ctime INTEGER NOT NULL,
    link INTEGER NOT NULL, state INTEGER NOT NULL,
    title TEXT, singer TEXT, ftitle TEXT, fsinger TEXT, charset INTEGER,
    gkey INTEGER);
-- The songs by their row in grams, which orders them as their folded titles are (see
-- gramKeyBase), with what a page shows of them.
CREATE INDEX songs_by_key ON entries(gkey, ftitle, fsinger, name, id, title, singer)
    WHERE state = 0;
-- Small, so that counting the songs reads little.
CREATE INDEX entries_by_state ON entries(state);
CREATE VIRTUAL TABLE grams USING fts5(g, content='', detail=none, columnsize=0, tokenize='ascii');
)";

// Naming the columns and forcing the index makes prepare itself fail when a column or songs_by_key
// is missing, even if the table holds no row.
constexpr std::string_view probe =
    "SELECT id, name, dev, ino, size, mtime, ctime, link, state, title, singer, ftitle, "
    "fsinger, charset, gkey FROM entries INDEXED BY songs_by_key WHERE state = 0 ORDER BY gkey "
    "LIMIT 1";

// Why the open file is not an index of folderKey; empty when it is one, nullopt when it is
// a new, empty database.
std::optional<std::string> whyNotOurs(sqlite::Database& db, const std::string& folderKey) {
    // SQLite reports 0 for both numbers until they are set, so three zeros mean a database nobody
    // has filled. One with tables but no numbers falls through to the next test.
    const std::int64_t app = db.queryInt("PRAGMA application_id").value_or(0);
    const std::int64_t version = db.queryInt("PRAGMA user_version").value_or(0);
    const std::int64_t objects = db.queryInt("SELECT count(*) FROM sqlite_schema").value_or(0);
    if (app == 0 && version == 0 && objects == 0)
        return std::nullopt;
    // Tested before the version, since OlderIndex makes openForWriting discard the file: another
    // application's database with a low user_version must not end there.
    if (app != applicationId)
        return std::string("not a yuesheng index");
    if (version < schemaVersion)
        throw OlderIndex("index version " + std::to_string(version) + ", not " +
                         std::to_string(schemaVersion));
    if (version != schemaVersion)
        return "index version " + std::to_string(version) + ", not " +
               std::to_string(schemaVersion);
    try {
        db.prepare(probe).step();
        // Prepared but not stepped: that proves entries_by_state exists without counting the rows.
        db.prepare("SELECT count(*) FROM entries INDEXED BY entries_by_state WHERE state = 0");
        // Whether this finds a row does not matter; the step makes FTS5 read its own tables, so
        // that trouble there shows on opening.
        db.prepare("SELECT rowid FROM grams WHERE grams MATCH '61' LIMIT 1").step();
        sqlite::Statement folder = db.prepare("SELECT value FROM meta WHERE key = 'folder'");
        if (!folder.step() || folder.columnView(0) != folderKey)
            return std::string("the index of another folder");
    } catch (const sqlite::SqliteError& e) {
        // Damage keeps its own error; other failures here mean a sound database with different
        // tables, and become a reason in words.
        if (e.damaged())
            throw;
        return std::string("not the expected tables: ") + e.what();
    }
    return std::string();
}

// Sets created only after the COMMIT, so a failure halfway does not report a new index. When this
// throws, db is closed by the unwinding, before openForWriting removes the files.
sqlite::Database openChecked(const fs::path& file, const std::string& folderKey, bool& created) {
    sqlite::Database db(file, sqlite::OpenMode::ReadWriteCreate);
    db.setBusyTimeout(std::chrono::seconds(5));
    const std::optional<std::string> why = whyNotOurs(db, folderKey);
    if (why && !why->empty())
        throw sqlite::SqliteError(SQLITE_NOTADB, *why);
    if (why) {
        // The journal mode is stored in the file, but synchronous belongs to the connection and
        // has to be set on each opening. With WAL, NORMAL can lose the last commits in a power cut
        // without harming the file's structure.
        db.exec("PRAGMA journal_mode = WAL");
        db.exec("PRAGMA synchronous = NORMAL");
        return db;
    }
    db.exec(schema);
    db.prepare("INSERT INTO meta VALUES('folder', ?)").bind(1, folderKey).run();
    // Both numbers are part of the database header and so of the transaction. A crash before the
    // COMMIT leaves 0, 0 and no tables, which whyNotOurs takes for a new database and fills again.
    db.exec("PRAGMA application_id = " + std::to_string(applicationId) +
            "; PRAGMA user_version = " + std::to_string(schemaVersion) + "; COMMIT");
    // Has to follow the COMMIT: SQLite refuses to change synchronous inside a transaction.
    db.exec("PRAGMA synchronous = NORMAL");
    created = true;
    return db;
}

} // namespace

std::string folderKey(const fs::path& folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    // Without an absolute path the key is the path as given, only normalised, and may be relative.
    if (ec)
        return folder.lexically_normal().string();
    const fs::path key = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute.lexically_normal() : key).string();
}

// Both paths are resolved before comparing, so a link to another file of the folder passes and
// yields that file's path, while one to sub/x.lrc fails because its parent is sub. A missing
// folder or entry, or a dangling link, gives nullopt.
std::optional<fs::path> insideFolder(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    const fs::path base = fs::canonical(folder, ec);
    if (ec)
        return std::nullopt;
    const fs::path real = fs::canonical(base / name, ec);
    if (ec || real.parent_path() != base)
        return std::nullopt;
    return real;
}

fs::path defaultIndexFile(const fs::path& folder) {
    // A short stable name; the folder itself is kept inside and checked on open.
    const std::uint64_t hash = fnv1a(folderKey(folder));
    std::string name = "folder-";
    // The hash's bytes go in as they lie in memory, so the name depends on the machine's byte
    // order.
    appendHex(name, std::string_view(reinterpret_cast<const char*>(&hash), sizeof hash));
    return cacheDirectory() / (name + ".sqlite");
}

// An older index is discarded and a damaged or foreign one set aside, each followed by one more
// try whose failure reaches the caller. Other SqliteErrors are rethrown with an existing file left
// in place, as they say nothing against its content.
sqlite::Database openForWriting(const fs::path& file, const std::string& folderKey, const Log& log,
                                bool& created) {
    created = false;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // A file made here and not finished (no space, read-only) is not left behind.
    const auto openMade = [&] {
        // Asked before opening, because opening creates the file and would make the answer
        // useless.
        const bool existed = fs::exists(file, ec);
        try {
            return openChecked(file, folderKey, created);
        } catch (const sqlite::SqliteError&) {
            if (!existed)
                removeIndexFile(file);
            throw;
        }
    };
    try {
        return openMade();
    } catch (const OlderIndex& e) {
        log("the index " + file.string() + " is of an older version: " + e.what());
        discardIndex(file, log);
        return openMade();
    } catch (const sqlite::SqliteError& e) {
        if (!e.damaged())
            throw;
        log("the index " + file.string() + " is not used: " + e.what());
    }
    setAside(file, log);
    return openMade();
}

sqlite::Database openForReading(const fs::path& file) {
    // Without the create mode a missing file is an error here, not a new database without tables.
    sqlite::Database db(file, sqlite::OpenMode::ReadWrite); // a WAL reader writes its -shm
    // query_only refuses writes although the connection is opened for them. A negative cache_size
    // counts KiB, so each reader's page cache is held to about 256 KiB.
    db.exec("PRAGMA query_only = 1; PRAGMA cache_size = -256");
    mapForReading(db, true);
    db.setBusyTimeout(std::chrono::seconds(2));
    return db;
}

void mapForReading(sqlite::Database& db, bool mapped) {
    // Mapped, pages are read in place, not copied into the connection's cache: a search
    // touches a hundred or so rows spread over the file, and reads them twice as fast so.
    db.exec(mapped ? "PRAGMA mmap_size = 1073741824" : "PRAGMA mmap_size = 0");
}

// m_db is declared before the statements, so it is there when they are prepared and outlives them.
// m_insert and m_update number parameters 1 to 14 alike, which lets putSong and putOther bind
// either one; only m_update has a 15th, the id. m_freeKey offers the base itself if free, else a
// key just after a taken one.
IndexWriter::IndexWriter(sqlite::Database db)
    : m_db(std::move(db)),
      m_all(m_db.prepare("SELECT name, dev, ino, size, mtime, ctime, link, state FROM entries "
                         "ORDER BY name")),
      m_find(m_db.prepare("SELECT name, dev, ino, size, mtime, ctime, link, state FROM entries "
                          "WHERE name = ?")),
      m_old(m_db.prepare("SELECT id, state, ftitle, fsinger, gkey FROM entries WHERE name = ?")),
      m_links(m_db.prepare("SELECT name FROM entries WHERE link != 0")),
      m_insert(m_db.prepare(
          "INSERT INTO entries(name, dev, ino, size, mtime, ctime, link, state, title, singer, "
          "ftitle, fsinger, charset, gkey) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
          "?12, ?13, ?14)")),
      m_update(m_db.prepare(
          "UPDATE entries SET name = ?1, dev = ?2, ino = ?3, size = ?4, mtime = ?5, ctime = ?6, "
          "link = ?7, state = ?8, title = ?9, singer = ?10, ftitle = ?11, fsinger = ?12, "
          "charset = ?13, gkey = ?14 WHERE id = ?15")),
      m_delete(m_db.prepare("DELETE FROM entries WHERE id = ?")),
      m_addGrams(m_db.prepare("INSERT INTO grams(rowid, g) VALUES(?, ?)")),
      m_dropGrams(m_db.prepare("INSERT INTO grams(grams, rowid, g) VALUES('delete', ?, ?)")),
      m_segments(m_db.prepare("SELECT count(DISTINCT segid) FROM grams_idx")),
      m_lastKey(m_db.prepare("SELECT max(gkey) FROM entries INDEXED BY songs_by_key WHERE "
                             "state = 0 AND gkey BETWEEN ?1 AND ?2")),
      m_freeKey(m_db.prepare(
          "SELECT ?1 WHERE NOT EXISTS (SELECT 1 FROM entries INDEXED BY songs_by_key WHERE "
          "state = 0 AND gkey = ?1) UNION ALL "
          "SELECT k.gkey + 1 FROM entries k INDEXED BY songs_by_key WHERE k.state = 0 AND "
          "k.gkey BETWEEN ?1 AND ?2 - 1 AND NOT EXISTS (SELECT 1 FROM entries n INDEXED BY "
          "songs_by_key WHERE n.state = 0 AND n.gkey = k.gkey + 1) LIMIT 1")) {}

namespace {

// Reads by position, so m_all and m_find must keep selecting these eight columns in this order.
// Device and inode are unsigned but stored as signed 64-bit integers; the casts here and in
// bindEntry undo each other, so large values survive.
KnownEntry knownFrom(const sqlite::Statement& st) {
    KnownEntry e;
    e.name = st.columnText(0);
    e.stamp = {static_cast<std::uint64_t>(st.columnInt(1)),
               static_cast<std::uint64_t>(st.columnInt(2)), st.columnInt(3), st.columnInt(4),
               st.columnInt(5)};
    e.link = st.columnInt(6) != 0;
    e.state = static_cast<EntryState>(st.columnInt(7));
    return e;
}

void bindEntry(sqlite::Statement& st, const KnownEntry& e) {
    // A file name is bytes that need not be UTF-8, hence a blob. SQLite holds a blob and a text of
    // the same bytes to be unequal, so the lookups by name must bind blobs too.
    st.bindBlob(1, e.name)
        .bind(2, static_cast<std::int64_t>(e.stamp.device))
        .bind(3, static_cast<std::int64_t>(e.stamp.inode))
        .bind(4, e.stamp.size)
        .bind(5, e.stamp.mtimeNs)
        .bind(6, e.stamp.ctimeNs)
        .bind(7, e.link ? 1 : 0)
        .bind(8, static_cast<int>(e.state));
}

} // namespace

std::vector<KnownEntry> IndexWriter::entries() {
    std::vector<KnownEntry> out;
    while (m_all.step())
        out.push_back(knownFrom(m_all));
    // A statement left unreset could hold its read open and could not start again from the first
    // row on the next call.
    m_all.reset();
    return out;
}

std::optional<KnownEntry> IndexWriter::find(const std::string& name) {
    m_find.bindBlob(1, name);
    std::optional<KnownEntry> e;
    if (m_find.step())
        e = knownFrom(m_find);
    m_find.reset();
    return e;
}

std::vector<std::string> IndexWriter::linkNames() {
    std::vector<std::string> out;
    while (m_links.step())
        out.push_back(m_links.columnText(0));
    m_links.reset();
    return out;
}

// For an entry that is no song the texts and the key are NULL in the table, so what Old holds for
// them means nothing; callers look at state first.
std::optional<IndexWriter::Old> IndexWriter::old(const std::string& name) {
    m_old.bindBlob(1, name);
    std::optional<Old> o;
    if (m_old.step())
        o = Old{m_old.columnInt(0), static_cast<EntryState>(m_old.columnInt(1)),
                m_old.columnText(2), m_old.columnText(3), m_old.columnInt(4)};
    m_old.reset();
    return o;
}

void IndexWriter::dropGrams(const Old& o) {
    if (o.state != EntryState::Song)
        return;
    // grams keeps no copy of its text, so FTS5 must be given exactly the document that was added
    // under this key. It is built again from the stored folded texts, which therefore have to
    // match what was indexed.
    m_dropGrams.bind(1, o.key).bind(2, gramDocument(o.foldedTitle, o.foldedSinger)).run();
    m_dropGrams.reset();
}

// An existing entry keeps its id, whatever changes. The key is settled before the first write, so
// a false return leaves the old row and its grams as they were. With the folded text unchanged
// only the row is written, for a new stamp or a title differing just in what folding removes.
bool IndexWriter::putSong(const KnownEntry& entry, const LrcDescription& song) {
    const std::string ftitle = foldedText(song.title);
    const std::string fsinger = foldedText(song.singer);
    const std::optional<Old> o = old(entry.name);
    const bool wasSong = o && o->state == EntryState::Song;
    const bool sameText = wasSong && o->foldedTitle == ftitle && o->foldedSinger == fsinger;
    const std::int64_t base = gramKeyBase(ftitle);
    // Clearing the low 15 bits of a key gives its base: base + 3 becomes base. A title changed
    // from "abcdef1" to "abcdef2" keeps its key and gets new grams; a change within the first six
    // bytes needs a new key. Equal text implies an equal base, so grams that are left alone still
    // sit under the right key.
    const bool keyHolds = wasSong && (o->key & ~keysPerBase) == base;
    const std::optional<std::int64_t> key = keyHolds ? o->key : freeKey(base);
    if (!key)
        return false;
    // Comes before the new grams are added, since both may use the same key.
    if (o && !sameText)
        dropGrams(*o);
    sqlite::Statement& st = o ? m_update : m_insert;
    bindEntry(st, entry);
    st.bind(9, song.title).bind(10, song.singer).bind(11, ftitle).bind(12, fsinger);
    st.bind(13, song.charset == Charset::Gbk ? 1 : 0).bind(14, *key);
    if (o)
        st.bind(15, o->id);
    st.run();
    st.reset();
    if (sameText)
        return true;
    m_addGrams.bind(1, *key).bind(2, gramDocument(ftitle, fsinger));
    m_addGrams.run();
    m_addGrams.reset();
    return true;
}

// Keys run from base to base + 32767, both included. The usual answer is one past the highest in
// use: with base, base + 1 and base + 4 taken it is base + 5, and the gap stays. Gaps are looked
// for only once the last key is taken.
std::optional<std::int64_t> IndexWriter::freeKey(std::int64_t base) {
    const std::int64_t last = base + keysPerBase;
    {
        const sqlite::Done done(m_lastKey);
        m_lastKey.bind(1, base).bind(2, last);
        // max() over no rows still answers one row, holding NULL, so the NULL test is what
        // recognises a start no song has yet.
        if (!m_lastKey.step() || m_lastKey.isNull(0))
            return base;
        if (m_lastKey.columnInt(0) < last)
            return m_lastKey.columnInt(0) + 1;
    }
    const sqlite::Done done(m_freeKey);
    // The query looks at taken keys up to last - 1, so the key after one of them cannot run into
    // the next base.
    m_freeKey.bind(1, base).bind(2, last);
    if (m_freeKey.step())
        return m_freeKey.columnInt(0);
    return std::nullopt;
}

// A song that stops being one loses its grams and texts but keeps its row and id, so it has the
// same id if it becomes a song again.
void IndexWriter::putOther(const KnownEntry& entry) {
    const std::optional<Old> o = old(entry.name);
    if (o)
        dropGrams(*o);
    sqlite::Statement& st = o ? m_update : m_insert;
    bindEntry(st, entry);
    // Bindings outlive a reset, so without this the statement would write the texts and key of the
    // song it last handled.
    for (int i = 9; i <= 14; ++i)
        st.bindNull(i);
    if (o)
        st.bind(15, o->id);
    st.run();
    st.reset();
}

// An unknown name is no error. The old row is read before it is deleted, as dropGrams needs its
// texts and key.
void IndexWriter::remove(const std::string& name) {
    const std::optional<Old> o = old(name);
    if (!o)
        return;
    dropGrams(*o);
    m_delete.bind(1, o->id).run();
    m_delete.reset();
}

void IndexWriter::mergeGrams() {
    std::int64_t segments = 0;
    {
        // The inner scope ends the counting query before the merge writes to the same tables.
        const sqlite::Done done(m_segments);
        if (m_segments.step())
            segments = m_segments.columnInt(0);
    }
    // With no segment or just one there is nothing to merge, and the rewrite is spared.
    if (segments > 1)
        m_db.exec("INSERT INTO grams(grams) VALUES('optimize')");
}

// Packs the first six bytes, highest first, above 15 zero bits: "ab" gives 0x616200000000, shifted
// to 0x30B1000000000000. Shorter titles are filled with zero bytes, so they come before longer
// ones of the same start, and an empty title gives 0.
std::int64_t gramKeyBase(std::string_view foldedTitle) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < keyPrefixBytes; ++i)
        prefix =
            prefix << 8 | (i < foldedTitle.size() ? static_cast<unsigned char>(foldedTitle[i]) : 0);
    return static_cast<std::int64_t>(prefix << keyCountBits);
}

} // namespace yuesheng::service::folder_index
