/*
 * Checks that a database read through the mapped VFS gives the same rows as one read in the usual
 * way, and that the VFS turns down a file it cannot take as fixed. writeDump makes the database in
 * a temporary folder, and rowsOf flattens a table into strings so that two connections can be
 * compared. cacheMisses then tells whether the pages went through the pager. The refusal test
 * calls the SQLite C API itself, to pair open flags and URI parameters freely.
 */
#include "store/mapped_vfs.h"
#include "store/sqlite_db.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace yuesheng::service::sqlite {
namespace {

// Rows as the dump has them: texts before a long one whose overflow chain lies between
// them and the flags after it.
std::filesystem::path writeDump(const test::TempFolder& dir) {
    const std::filesystem::path file = dir.path() / "dump.sqlite";
    Database db(file, OpenMode::ReadWriteCreate);
    db.exec("CREATE TABLE lyrics (id INTEGER PRIMARY KEY, plain TEXT, synced TEXT, "
            "file TEXT, flag INTEGER)");
    Statement put = db.prepare("INSERT INTO lyrics VALUES (?1, ?2, ?3, ?4, ?5)");
    const std::vector<std::size_t> lengths = {0, 1, 3000, 4096, 70000, 1 << 20, 5};
    for (std::size_t i = 0; i < 40; ++i) {
        const std::size_t n = lengths[i % lengths.size()];
        put.bind(1, static_cast<std::int64_t>(i));
        put.bind(2, std::string(n, static_cast<char>('a' + i % 26)));
        // Rows 0, 3, 6 and so on skip this bind. The parameter is then NULL, as reset clears what
        // the row before had bound.
        if (i % 3)
            put.bind(3, std::string(n / 2 + 1, static_cast<char>('A' + i % 26)));
        put.bind(4, std::string(lengths[(i + 3) % lengths.size()] * 2, 'x'));
        put.bind(5, static_cast<std::int64_t>(i * 7));
        put.run();
        put.reset();
    }
    // The statement goes first and then the connection, so callers open a file that nobody is
    // writing.
    return file;
}

std::vector<std::string> rowsOf(Database& db, const char* table) {
    std::vector<std::string> rows;
    Statement read = db.prepare(std::string("SELECT id, plain, synced, file, flag FROM ") + table +
                                " ORDER BY id");
    while (read.step()) {
        // A NULL is spelled out to tell it from an empty text. The file column counts by its
        // length alone.
        std::string row = std::to_string(read.columnInt(0)) + "|" + read.columnText(1) + "|" +
                          (read.isNull(2) ? "null" : read.columnText(2)) + "|" +
                          std::to_string(read.columnView(3).size()) + "|" +
                          std::to_string(read.columnInt(4));
        rows.push_back(std::move(row));
    }
    return rows;
}

int cacheMisses(Database& db) {
    int now = 0, high = 0;
    // The last argument, 0, leaves the counter running, so the result covers the connection's
    // whole life so far.
    sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 0);
    return now;
}

TEST(MappedVfs, ReadsTheRowsAsUnixDoesFromTheMapping) {
    test::TempFolder dir;
    const std::filesystem::path file = writeDump(dir);
    Database plain(file, OpenMode::ReadOnlyImmutable);
    Database mapped(file, OpenMode::ReadOnlyMapped);
    const std::vector<std::string> expected = rowsOf(plain, "lyrics");
    ASSERT_EQ(expected.size(), 40u);
    EXPECT_EQ(rowsOf(mapped, "lyrics"), expected);
    // The flags alone, past the long texts' chains, as the pass reads them.
    EXPECT_EQ(mapped.queryInt("SELECT sum(flag) FROM lyrics"), 7 * 39 * 40 / 2);
    // Its pages came from the mapping: the pager read (missed) only a few itself.
    EXPECT_GT(cacheMisses(plain), 500);
    // Read before the temporary table is made, whose own pages could add misses. The plain
    // connection is the control: its count shows that the dump is large enough for the bound to
    // mean something.
    EXPECT_LT(cacheMisses(mapped), 10);
    // Its temporary files are unix's.
    mapped.exec("PRAGMA temp_store = FILE; CREATE TEMP TABLE copy AS SELECT * FROM lyrics");
    EXPECT_EQ(rowsOf(mapped, "copy"), expected);
}

TEST(MappedVfs, RefusesAFileThatMayChange) {
    test::TempFolder dir;
    const std::filesystem::path file = writeDump(dir);
    struct Row {
        const char* name;
        std::string uri;
        int flags;
    };
    const std::string uri = fileUri(file);
    // Each row breaks one condition and keeps the others, so a refusal can be put down to that
    // condition.
    const std::vector<Row> rows = {
        {"for writing", uri + "?immutable=1", SQLITE_OPEN_READWRITE},
        {"read-only but not immutable", uri + "?mode=ro", SQLITE_OPEN_READONLY},
        {"a missing file", fileUri(dir.path() / "missing.sqlite") + "?immutable=1",
         SQLITE_OPEN_READONLY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sqlite3* db = nullptr;
        const int rc =
            sqlite3_open_v2(row.uri.c_str(), &db, row.flags | SQLITE_OPEN_URI, mappedVfs());
        // A database is opened once it is first read.
        const int read = rc == SQLITE_OK ? sqlite3_exec(db, "SELECT count(*) FROM lyrics", nullptr,
                                                        nullptr, nullptr)
                                         : rc;
        // The low byte is the primary code, whatever extended code SQLite adds above it.
        EXPECT_EQ(read & 0xff, SQLITE_CANTOPEN);
        // A failed open can still hand back a handle, so it is closed on either outcome.
        sqlite3_close_v2(db);
    }
}

} // namespace
} // namespace yuesheng::service::sqlite
