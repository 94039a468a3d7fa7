#include "dump/store_file.h"

#include "store/sqlite_db.h"

namespace yuesheng::service {

bool isCompactStore(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return false;
    try {
        sqlite::Database db(file, sqlite::OpenMode::ReadOnly);
        if (!db.queryInt("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'meta'"))
            return false;
        return metaValue(db, "store") == storeMark;
    } catch (const sqlite::SqliteError&) {
        return false;
    }
}

std::optional<std::string> metaValue(sqlite::Database& db, std::string_view key) {
    sqlite::Statement get = db.prepare("SELECT value FROM meta WHERE key = ?1");
    get.bind(1, key);
    if (!get.step())
        return std::nullopt;
    return get.columnText(0);
}

void setMeta(sqlite::Database& db, std::string_view key, std::string_view value) {
    sqlite::Statement put = db.prepare("INSERT OR REPLACE INTO meta VALUES (?1, ?2)");
    put.bind(1, key).bind(2, value).run();
}

} // namespace yuesheng::service
