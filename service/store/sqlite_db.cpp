/*
 * Wraps SQLite's C interface in owning C++ objects and turns failed calls into SqliteError
 * exceptions. A Database owns the connection; Statement and ValuePieces keep its raw handle, and
 * Transaction sends its SQL through Database::exec. Work goes from prepare through bind and step
 * to the column readers, with a reset before the next bind. An error's text is the connection's
 * last one, so it has to be read before another call on that connection replaces it.
 */
#include "store/sqlite_db.h"

#include "store/mapped_vfs.h"

#include <sqlite3.h>

#include <utility>

namespace yuesheng::service::sqlite {

namespace {

// With a connection, text and extended code are those of its last error; without one both come
// from rc. Where the connection holds no error (code 0), rc stays the code.
SqliteError errorOf(sqlite3* db, int rc, std::string_view doing) {
    std::string what(doing);
    what += ": ";
    what += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    return SqliteError(code ? code : rc, what);
}

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view doing) {
    throw errorOf(db, rc, doing);
}

// Before the first connection: SQLite's memory statistics take one process-wide mutex on
// every allocation, which makes concurrent readers slower than one.
void configureOnce() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

// A failed query, such as a VFS that does not know the question, counts as not moved.
bool hasMoved(sqlite3* db, const char* schema) {
    int moved = 0;
    return sqlite3_file_control(db, schema, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
}

} // namespace

// Every byte outside the plain set is percent-encoded: a '?' in a file name would otherwise begin
// the URI's parameters. "/a b?.db" becomes "file:/a%20b%3F.db".
std::string fileUri(const std::filesystem::path& file) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : std::filesystem::absolute(file).string()) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            // High half first, then low: a blank is 0x20, so "%20". The unsigned cast above keeps
            // bytes from 0x80 up from giving a negative index.
            uri += hex[u >> 4];
            uri += hex[u & 15];
        }
    }
    return uri;
}

SqliteError::SqliteError(int code, const std::string& what)
    : std::runtime_error(what), m_code(code) {}

// Tests the primary code, as the stored one may be extended and would then equal neither constant.
bool SqliteError::damaged() const {
    return primaryCode() == SQLITE_CORRUPT || primaryCode() == SQLITE_NOTADB;
}

// Faults of the file's place or disk, not of its content: no code here is also one of damaged()'s.
bool SqliteError::storageFault() const {
    switch (primaryCode()) {
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_PERM:
        return true;
    default:
        return false;
    }
}

void Database::Close::operator()(sqlite3* db) const {
    // The last connection to a WAL file removes the WAL and shared-memory files by name on
    // closing: where its own file was removed or replaced, those names are another's now.
    for (int i = 0; db && sqlite3_db_name(db, i); ++i) {
        // Each attached database has files of its own, so each is asked by its schema name; the
        // name is null past the last one.
        if (hasMoved(db, sqlite3_db_name(db, i))) {
            int keep = 1;
            sqlite3_file_control(db, sqlite3_db_name(db, i), SQLITE_FCNTL_PERSIST_WAL, &keep);
        }
    }
    // With statements still unfinalised, close_v2 defers the real closing until the last of them
    // is gone.
    sqlite3_close_v2(db);
}

Database::Database(const std::filesystem::path& file, OpenMode mode) {
    // Has to precede mappedVfs() below: looking up a VFS initialises SQLite, after which
    // sqlite3_config refuses this setting.
    configureOnce();
    // No mutex of its own: a connection and its statements must not be used by two threads at
    // once.
    int flags = SQLITE_OPEN_NOMUTEX;
    std::string name = file.string();
    switch (mode) {
    case OpenMode::ReadOnly:
        flags |= SQLITE_OPEN_READONLY;
        break;
    case OpenMode::ReadOnlyImmutable:
    case OpenMode::ReadOnlyMapped:
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        // immutable=1 has SQLite skip locks and change checks, and the mapped VFS refuses a main
        // database without it.
        name = fileUri(file) + "?mode=ro&immutable=1";
        break;
    case OpenMode::ReadWrite:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    case OpenMode::ReadWriteCreate:
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        break;
    }
    sqlite3* db = nullptr;
    const bool mapped = mode == OpenMode::ReadOnlyMapped;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, mapped ? mappedVfs() : nullptr);
    m_db.reset(db); // closed on every path, also when the open failed
    if (rc != SQLITE_OK)
        fail(db, rc, "cannot open " + file.string());
    sqlite3_extended_result_codes(db, 1);
    // Any size above 0 has the pager ask the VFS for its pages, which it has mapped whole.
    if (mapped)
        exec("PRAGMA mmap_size = 1048576");
}

Database::~Database() = default;
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;

// Runs all statements in the text up to the first that fails, dropping any rows. The copy supplies
// the terminating zero a view may lack.
void Database::exec(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db.get(), text.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message); // the same text sqlite3_errmsg gives
    if (rc != SQLITE_OK)
        fail(m_db.get(), rc, "SQL failed");
}

Statement Database::prepare(std::string_view sql) {
    return Statement(*this, sql);
}

// nullopt means no row; a NULL in the first row's first column reads as 0.
std::optional<std::int64_t> Database::queryInt(std::string_view sql) {
    Statement st(*this, sql);
    if (!st.step())
        return std::nullopt;
    return st.columnInt(0);
}

void Database::copyInto(const std::filesystem::path& file, const std::string& schema) {
    std::error_code ec;
    // A WAL or journal left from an older file could be taken for the new database's own. Errors
    // go to ec unread, as most often a file is simply not there.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(file.string() + suffix, ec);
    Database copy(file, OpenMode::ReadWriteCreate);
    sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", m_db.get(), schema.c_str());
    if (!backup)
        fail(copy.handle(), sqlite3_errcode(copy.handle()), "cannot copy into " + file.string());
    // -1 copies all pages in one step. A busy or locked result is not retried but thrown below,
    // after the backup is released.
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        fail(nullptr, rc, "cannot copy into " + file.string());
}

bool Database::fileMoved(const std::string& schema) const {
    return hasMoved(m_db.get(), schema.c_str());
}

void Database::releaseMemory() {
    sqlite3_db_release_memory(m_db.get());
}

// Zero or less turns waiting off: a locked database then fails at once.
void Database::setBusyTimeout(std::chrono::milliseconds timeout) {
    sqlite3_busy_timeout(m_db.get(), static_cast<int>(timeout.count()));
}

std::int64_t Database::lastInsertRowid() const {
    return sqlite3_last_insert_rowid(m_db.get());
}

std::int64_t Database::changes() const {
    return sqlite3_changes64(m_db.get());
}

Statement::Statement(Database& db, std::string_view sql) : m_db(db.handle()) {
    // The length is passed, so the view needs no terminator. Only the first statement in the text
    // is compiled. PERSISTENT tells SQLite that it will be kept and reused.
    const int rc = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
    if (rc != SQLITE_OK)
        fail(m_db, rc, "cannot prepare \"" + std::string(sql.substr(0, 60)) + "\"");
}

Statement::~Statement() {
    sqlite3_finalize(m_stmt);
}

Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        // The source is left with null, which sqlite3_finalize ignores, so the statement is
        // finalised once.
        m_stmt = std::exchange(other.m_stmt, nullptr);
    }
    return *this;
}

void Statement::check(int rc) const {
    if (rc != SQLITE_OK)
        fail(m_db, rc, "cannot bind a parameter");
}

// Parameters count from 1, while the column readers count from 0.
Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(m_stmt, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(sqlite3_bind_double(m_stmt, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go right after. A
    // view with a null data() binds NULL, not an empty text.
    check(sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
    check(sqlite3_bind_blob64(m_stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bindNull(int index) {
    check(sqlite3_bind_null(m_stmt, index));
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Built before the reset, while the connection and the statement still describe this failure.
    const SqliteError error = errorOf(
        m_db, rc,
        "cannot run \"" + std::string(std::string_view(sqlite3_sql(m_stmt)).substr(0, 60)) + "\"");
    // Ready to bind and run again (a full disk clears): a statement a failure left running
    // refuses new parameters.
    sqlite3_reset(m_stmt);
    throw error;
}

// Discards rows and does not reset: call reset() before binding again.
void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(m_stmt); // its code repeats the last step's error, already thrown
    // A parameter not bound for the next run is then NULL rather than the last run's value.
    sqlite3_clear_bindings(m_stmt);
}

int Statement::columnCount() const {
    return sqlite3_column_count(m_stmt);
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

std::int64_t Statement::columnInt(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

double Statement::columnDouble(int column) const {
    return sqlite3_column_double(m_stmt, column);
}

// The view points into SQLite's memory and ends with the next step, reset or finalise. NULL and an
// empty value both give an empty view; isNull tells them apart if asked first, since reading may
// convert the value.
std::string_view Statement::columnView(int column) const {
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int n = sqlite3_column_bytes(m_stmt, column);
    if (!data || n <= 0)
        return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(n)};
}

ValuePieces::ValuePieces(Database& db, std::string schema, std::string table, std::string column)
    : m_db(db.handle()), m_schema(std::move(schema)), m_table(std::move(table)),
      m_column(std::move(column)) {}

ValuePieces::~ValuePieces() {
    close();
}

bool ValuePieces::open(std::int64_t rowid) {
    // An open handle is moved to the new row, which costs less than opening one; the 0 asks for
    // reading only.
    const int rc = m_blob ? sqlite3_blob_reopen(m_blob, rowid)
                          : sqlite3_blob_open(m_db, m_schema.c_str(), m_table.c_str(),
                                              m_column.c_str(), rowid, 0, &m_blob);
    if (rc == SQLITE_OK)
        return true;
    close(); // a handle that failed is of no further use
    // SQLITE_ERROR: no such row, or a value of another type there.
    if (rc == SQLITE_ERROR)
        return false;
    fail(m_db, rc, "cannot open " + m_table + "." + m_column);
}

std::size_t ValuePieces::size() const {
    return m_blob ? static_cast<std::size_t>(sqlite3_blob_bytes(m_blob)) : 0;
}

void ValuePieces::read(std::size_t at, std::size_t n, char* to) {
    // With 10 bytes, at 8 and n 3 make 11 and throw; at 10 and n 0 pass.
    if (!m_blob || at + n > size())
        throw SqliteError(SQLITE_RANGE, "a read past the end of " + m_table + "." + m_column);
    const int rc = sqlite3_blob_read(m_blob, to, static_cast<int>(n), static_cast<int>(at));
    if (rc != SQLITE_OK)
        fail(m_db, rc, "cannot read " + m_table + "." + m_column);
}

void ValuePieces::close() {
    sqlite3_blob_close(m_blob);
    m_blob = nullptr;
}

Transaction::Transaction(Database& db) : m_db(db) {
    // Takes the write lock now, so a rival writer shows here and not at the first write. If this
    // throws, no destructor runs and nothing is rolled back.
    m_db.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!m_open)
        return;
    try {
        m_db.exec("ROLLBACK");
    } catch (const SqliteError&) {
        // SQLite may have rolled back already (after a full disk or an interrupt).
    }
}

void Transaction::commit() {
    m_db.exec("COMMIT");
    // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back.
    m_open = false;
}

} // namespace yuesheng::service::sqlite
