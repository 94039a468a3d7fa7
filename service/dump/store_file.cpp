/*
 * Tells a compact store from other files and reads and writes its key/value state. Callers test
 * the file with isCompactStore, then the open connection with otherStoreForm; both rest on
 * metaValue's "store" entry.
 */
#include "dump/store_file.h"

#include "store/sqlite_db.h"

namespace yuesheng::service {

bool isCompactStore(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return false;
    try {
        sqlite::Database db(file, sqlite::OpenMode::ReadOnly);
        // A store being written may keep readers out a moment (a checkpoint, a recovery).
        db.setBusyTimeout(std::chrono::seconds(10));
        // Asked first because SQLite cannot prepare metaValue's query when the table is absent.
        if (!db.queryInt("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'meta'"))
            return false;
        // The prefix alone counts: "yuesheng lyrics store 1" passes here and is turned away by
        // otherStoreForm, with a reason.
        return metaValue(db, "store").value_or("").starts_with(storeMarkPrefix);
    } catch (const sqlite::SqliteError&) {
        return false;
    }
}

std::optional<std::string> otherStoreForm(sqlite::Database& db, const std::filesystem::path& file) {
    const std::string mark = metaValue(db, "store").value_or("");
    if (mark == storeMark)
        return std::nullopt;
    return file.string() + " is a store of another version's form (\"" + mark +
           "\", this one reads \"" + std::string(storeMark) +
           "\"): make it again with yuesheng-service import";
}

std::int64_t storeTrackCount(sqlite::Database& db) {
    if (db.queryInt("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'tracks'"))
        return db.queryInt("SELECT count(*) FROM tracks").value_or(0);
    // Once tracks is dropped, the blocks' own counts are added: 300 and 200 give 500. With no
    // blocks sum is NULL, hence the coalesce.
    return db.queryInt("SELECT coalesce(sum(tracks), 0) FROM track_blocks").value_or(0);
}

std::optional<std::string> metaValue(sqlite::Database& db, std::string_view key) {
    sqlite::Statement get = db.prepare("SELECT value FROM meta WHERE key = ?1");
    get.bind(1, key);
    if (!get.step())
        return std::nullopt;
    return get.columnText(0);
}

// Opens no transaction, so within a caller's one a new "phase" commits together with the rows it
// vouches for.
void setMeta(sqlite::Database& db, std::string_view key, std::string_view value) {
    sqlite::Statement put = db.prepare("INSERT OR REPLACE INTO meta VALUES (?1, ?2)");
    put.bind(1, key).bind(2, value).run();
}

} // namespace yuesheng::service
