/*
 * Exercises the C++ wrapper over SQLite on real files, each test in a temporary folder of its own.
 * The tests follow a value through binding, stepping and reading back, whole or in pieces, and
 * then turn to what outlives a single call: bindings after a reset, a snapshot held by an open
 * value, a transaction left without a commit. Failures are expected as SqliteError with a primary
 * code and a damaged flag. The last test runs a statement again after it has failed.
 */
#include "store/sqlite_db.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace yuesheng::service::sqlite {
namespace {

TEST(SqliteDb, BindsAndReadsBackEveryKindOfValue) {
    test::TempFolder dir;
    Database db(dir.path() / "a.db", OpenMode::ReadWriteCreate);
    db.exec("CREATE TABLE t(i INTEGER, d REAL, s TEXT, b BLOB, n)");
    // The length is given because a plain C string would end at the NUL, leaving one byte instead
    // of three.
    const std::string withNul("a\0b", 3);
    db.prepare("INSERT INTO t VALUES(?, ?, ?, ?, ?)")
        .bind(1, std::int64_t{1} << 40)
        .bind(2, 2.5)
        .bind(3, "悦声")
        .bindBlob(4, withNul)
        .bindNull(5)
        .run();
    EXPECT_EQ(db.changes(), 1);
    EXPECT_EQ(db.lastInsertRowid(), 1);

    Statement st = db.prepare("SELECT i, d, s, b, n FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.columnCount(), 5);
    // 2 to the 40th does not fit in 32 bits, so a narrowed integer anywhere on the way would show
    // here.
    EXPECT_EQ(st.columnInt(0), std::int64_t{1} << 40);
    EXPECT_EQ(st.columnDouble(1), 2.5);
    EXPECT_EQ(st.columnText(2), "悦声");
    EXPECT_EQ(st.columnView(3), withNul);
    EXPECT_TRUE(st.isNull(4));
    // A NULL reads as an empty view, so isNull is what tells it from an empty text.
    EXPECT_EQ(st.columnView(4), "");
    EXPECT_FALSE(st.step());
}

TEST(SqliteDb, AValueIsReadInPiecesAsItIsStored) {
    test::TempFolder dir;
    Database db(dir.path() / "a.db", OpenMode::ReadWriteCreate);
    // WAL lets the second connection commit while this one still holds its read snapshot, which
    // the end of the test depends on.
    db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
    // Over several overflow pages, with a byte of every value.
    std::string big;
    for (int i = 0; i < 30000; ++i)
        big += static_cast<char>(i * 7 % 256);
    db.prepare("INSERT INTO t VALUES(1, ?1)").bindBlob(1, big).run();
    db.exec("INSERT INTO t VALUES(2, 'short'), (3, NULL), (4, 42)");

    // One reader serves all the rows below, so a row without a value, or a read that threw, must
    // not spoil the next open.
    ValuePieces pieces(db, "main", "t", "v");
    struct Row {
        std::string name;
        std::int64_t rowid;
        std::optional<std::string> value; // none: no value to open
    };
    for (const Row& r : {Row{"a blob of several pages", 1, big}, Row{"a short text", 2, "short"},
                         Row{"no value", 3, std::nullopt}, Row{"a number", 4, std::nullopt},
                         Row{"no such row", 5, std::nullopt}}) {
        SCOPED_TRACE(r.name);
        // False covers NULL, a number and a missing row alike: just texts and blobs can be opened
        // for reading in pieces.
        ASSERT_EQ(pieces.open(r.rowid), r.value.has_value());
        if (!r.value)
            continue;
        ASSERT_EQ(pieces.size(), r.value->size());
        // Uneven pieces, the last one up to the end.
        std::string back;
        // Pieces grow as 1, 4, 13, 40, and the clamp cuts the last one to what is left. For
        // "short" they are 1 byte at offset 0 and 4 at offset 1, after which the offset is 5 and
        // the loop ends.
        for (std::size_t at = 0, n = 1; at < r.value->size(); at += n, n = n * 3 + 1) {
            n = std::min(n, r.value->size() - at);
            std::string piece(n, '\0');
            pieces.read(at, n, piece.data());
            back += piece;
        }
        EXPECT_EQ(back, *r.value);
        char past[2];
        // Starts on the last byte and asks for two, so it passes the end by one: offset 4 of the 5
        // bytes in "short". The values here are not empty, so the subtraction cannot wrap.
        EXPECT_THROW(pieces.read(r.value->size() - 1, 2, past), SqliteError);
    }

    // An open value holds the read snapshot; closed, the next read sees another writer's rows.
    Database writer(dir.path() / "a.db", OpenMode::ReadWrite);
    // A plain BEGIN takes no snapshot yet; the open that follows does, so it has to come before
    // the other connection's insert.
    db.exec("BEGIN");
    ASSERT_TRUE(pieces.open(2));
    writer.exec("INSERT INTO t VALUES(6, 'later')");
    db.exec("COMMIT");
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM t"), 4) << "held by the open value";
    pieces.close();
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM t"), 5);
}

TEST(SqliteDb, AStatementRunsAgainAfterReset) {
    test::TempFolder dir;
    Database db(dir.path() / "a.db", OpenMode::ReadWriteCreate);
    db.exec("CREATE TABLE t(x)");
    Statement insert = db.prepare("INSERT INTO t VALUES(?)");
    for (int i = 0; i < 3; ++i) {
        insert.bind(1, i).run();
        // SQLite takes no new bindings on a statement that has been stepped and not reset, so this
        // comes before the next bind.
        insert.reset();
    }
    insert.run(); // reset cleared the binding: a NULL
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM t"), 4);
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM t WHERE x IS NULL"), 1);
    // The table holds 0, 1, 2 and a NULL, none of them above 5: a query without rows gives no
    // value, not a zero.
    EXPECT_EQ(db.queryInt("SELECT x FROM t WHERE x > 5"), std::nullopt);
}

TEST(SqliteDb, ATransactionNotCommittedIsRolledBack) {
    test::TempFolder dir;
    Database db(dir.path() / "a.db", OpenMode::ReadWriteCreate);
    db.exec("CREATE TABLE t(x)");
    {
        // The inner block matters: the transaction is undone when tx is destroyed, which must
        // happen before the count below.
        Transaction tx(db);
        db.exec("INSERT INTO t VALUES(1)");
    }
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM t"), 0);
    {
        Transaction tx(db);
        db.exec("INSERT INTO t VALUES(1)");
        tx.commit();
    }
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM t"), 1);
    try {
        // The exception leaves the block before any commit, so unwinding undoes the 2, while the
        // row committed earlier stays.
        Transaction tx(db);
        db.exec("INSERT INTO t VALUES(2)");
        throw std::runtime_error("in the middle");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(db.queryInt("SELECT count(*) FROM t"), 1);
}

TEST(SqliteDb, FailuresAreErrorsWithTheirCodes) {
    test::TempFolder dir;
    struct Row {
        const char* name;
        std::function<void()> fn;
        int primary;
        bool damaged;
    };
    // 4096 bytes of x have the size of a page but not the header of an SQLite database.
    const auto notADatabase = dir.write("text.db", std::string(4096, 'x'));
    const std::vector<Row> rows = {
        {"a missing file opened read-only",
         [&] { Database(dir.path() / "missing.db", OpenMode::ReadOnly); }, SQLITE_CANTOPEN, false},
        {"a file that is no database",
         [&] { Database(notADatabase, OpenMode::ReadWrite).exec("SELECT * FROM sqlite_schema"); },
         SQLITE_NOTADB, true},
        {"bad SQL",
         [&] {
             Database db(dir.path() / "b.db", OpenMode::ReadWriteCreate);
             db.prepare("SELEC 1");
         },
         SQLITE_ERROR, false},
        {"a broken constraint",
         [&] {
             Database db(dir.path() / "c.db", OpenMode::ReadWriteCreate);
             db.exec("CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES(1)");
             db.prepare("INSERT INTO u VALUES(1)").run();
         },
         SQLITE_CONSTRAINT, false},
        {"a parameter out of range",
         [&] {
             Database db(dir.path() / "d.db", OpenMode::ReadWriteCreate);
             // The statement has one parameter, so index 2 is the first one out of range; the
             // second argument is just a value.
             db.prepare("SELECT ?").bind(2, 1);
         },
         SQLITE_RANGE, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.fn();
            ADD_FAILURE() << "no error";
        } catch (const SqliteError& e) {
            EXPECT_EQ(e.primaryCode(), row.primary) << e.what();
            // Of these rows, the file that is no database alone counts as damaged; a missing file
            // or bad SQL says nothing against the stored data.
            EXPECT_EQ(e.damaged(), row.damaged);
            EXPECT_NE(std::string(e.what()), "");
        }
    }
}

// A write the disk refused comes again once space clears: its statement must take new
// parameters after the failure.
TEST(SqliteDb, AStatementAFailureStoppedRunsAgain) {
    test::TempFolder dir;
    Database db(dir.path() / "s.db", OpenMode::ReadWriteCreate);
    db.exec("CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES(1)");
    Statement insert = db.prepare("INSERT INTO u VALUES(?1)");
    EXPECT_THROW(insert.bind(1, 1).run(), SqliteError);
    // There is no reset call between the failed run and this bind, unlike after a successful run,
    // so the failure itself must leave the statement ready for new parameters.
    insert.bind(1, 2).run();
    EXPECT_EQ(db.queryInt("SELECT max(x) FROM u"), 2);
}

} // namespace
} // namespace yuesheng::service::sqlite
