#pragma once
// A small RAII layer over the sqlite3 C API: a connection, a prepared statement and a
// transaction. Every failure is a SqliteError carrying SQLite's extended result code and
// message; no sqlite3 return code leaves this layer.
//
// Threads: a Database and its Statements belong to one thread at a time (SQLite is built
// serialised on Debian, but a statement's state is not shareable). Open one connection per
// thread that reads; WAL lets readers run beside one writer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace yuesheng::service::sqlite {

class SqliteError : public std::runtime_error {
  public:
    SqliteError(int code, const std::string& what);
    /// SQLite's extended result code (SQLITE_CORRUPT, SQLITE_NOTADB, SQLITE_BUSY, ...).
    int code() const { return m_code; }
    /// The primary result code (code() & 0xff).
    int primaryCode() const { return m_code & 0xff; }
    /// The file is damaged or no SQLite database at all.
    bool damaged() const;
    /// The file's place failed, not its content: it cannot be opened or made there, is
    /// read-only, or its disk is full or failing. Such a failure may clear; the file holds.
    bool storageFault() const;

  private:
    int m_code;
};

/// ReadOnlyImmutable: a file that nothing changes while it is open (a downloaded database):
/// read without locks or journal, and with URI names allowed in ATTACH on this connection.
/// ReadOnlyMapped: the same, its pages taken from a mapping of the whole file (mapped_vfs.h):
/// for a pass over a large file, far fewer system calls and copies than a read a page.
enum class OpenMode { ReadOnly, ReadOnlyImmutable, ReadOnlyMapped, ReadWrite, ReadWriteCreate };

/// "file:" and the absolute path, percent-encoded where a URI name needs it.
std::string fileUri(const std::filesystem::path& file);

class Statement;

class Database {
  public:
    /// Opens (or creates) the file. Throws SqliteError. Extended result codes are on.
    Database(const std::filesystem::path& file, OpenMode mode);
    ~Database();
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;

    /// Runs one or more statements that answer no rows.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    /// The first column of the first row of sql, or nullopt when it answers no row.
    std::optional<std::int64_t> queryInt(std::string_view sql);

    /// Writes what the database schema ("main", or an attached one's name) holds, as
    /// committed, into file: a new database there, whatever was at its name before.
    void copyInto(const std::filesystem::path& file, const std::string& schema = "main");
    /// The file of schema was unlinked, renamed or replaced since it was opened. (Closing
    /// such a connection leaves the WAL and shared-memory names alone: they may be
    /// another file's by now.)
    bool fileMoved(const std::string& schema = "main") const;

    /// Gives back the memory the connection's page caches hold (they fill again as it
    /// reads): for a connection that will be idle a while.
    void releaseMemory();

    /// How long a statement waits for another connection's lock before SQLITE_BUSY.
    void setBusyTimeout(std::chrono::milliseconds timeout);
    std::int64_t lastInsertRowid() const;
    /// Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    sqlite3* handle() const { return m_db.get(); }

  private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Close> m_db;
};

/// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
  public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, std::int64_t{value}); }
    Statement& bind(int index, double value);
    /// The text is copied (SQLITE_TRANSIENT).
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    Statement& bindBlob(int index, std::string_view bytes);
    Statement& bindNull(int index);

    /// Advances to the next row: true when there is one, false when done. Throws SqliteError.
    bool step();
    /// Steps a statement that answers no row to its end.
    void run();
    /// Ready to run again, with the parameters cleared.
    void reset();

    int columnCount() const;
    bool isNull(int column) const;
    std::int64_t columnInt(int column) const;
    double columnDouble(int column) const;
    /// Text or blob bytes; valid until the next step(), reset() or column call on this column.
    std::string_view columnView(int column) const;
    std::string columnText(int column) const { return std::string(columnView(column)); }

  private:
    void check(int rc) const;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

/// One text or blob value of a rowid table read a piece at a time (SQLite's incremental
/// blob I/O): a read takes only the pages that hold the bytes asked, where a statement's
/// column reads the whole value, and its size is told by its row's header without reading
/// it. One handle is moved from row to row, far cheaper than a new one each time. An open
/// value holds its connection's read snapshot, as a statement stepped holds it: close() it
/// before the read transaction ends. Lives no longer than its Database.
class ValuePieces {
  public:
    ValuePieces(Database& db, std::string schema, std::string table, std::string column);
    ~ValuePieces();
    ValuePieces(const ValuePieces&) = delete;
    ValuePieces& operator=(const ValuePieces&) = delete;

    /// Opens the value of row rowid; false when there is no such row or it holds no text
    /// or blob. Throws SqliteError.
    bool open(std::int64_t rowid);
    /// The open value's bytes.
    std::size_t size() const;
    /// Its bytes [at, at + n) into to (within size()). Throws SqliteError.
    void read(std::size_t at, std::size_t n, char* to);
    void close();

  private:
    sqlite3* m_db;
    const std::string m_schema, m_table, m_column;
    sqlite3_blob* m_blob = nullptr;
};

/// Resets a statement when the scope ends: a statement left open pins a WAL snapshot.
class Done {
  public:
    explicit Done(Statement& st) : m_st(st) {}
    ~Done() { m_st.reset(); }
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;

  private:
    Statement& m_st;
};

/// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() was called.
class Transaction {
  public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

  private:
    Database& m_db;
    bool m_open = true;
};

} // namespace yuesheng::service::sqlite
