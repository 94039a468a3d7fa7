/*
 * Chooses where index files live and clears them away together with the companion files SQLite
 * keeps beside them, since a WAL left behind could be taken for that of a new database at the same
 * path. Removals and renames report through error codes, so a failure is ignored or logged, not
 * thrown.
 */
#include "store/index_file.h"

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace yuesheng::service {

namespace fs = std::filesystem;

namespace {

// Appends to the whole name, as SQLite does: "a.sqlite" becomes "a.sqlite-wal".
fs::path withSuffix(const fs::path& p, const char* suffix) {
    return fs::path(p.string() + suffix);
}

} // namespace

fs::path cacheDirectory() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && fs::path(xdg).is_absolute())
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = fs::path(home) / ".cache";
    else
        base = fs::temp_directory_path();
    return base / "yuesheng";
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

TemporaryIndexFile::TemporaryIndexFile(std::string_view kind) {
    static std::atomic<unsigned> made{0}; // several stores of a kind in one process
    // Relaxed order is enough: the counter has to give distinct numbers, not order other memory.
    m_path = fs::temp_directory_path() /
             ("yuesheng-" + std::string(kind) + "-index-" + std::to_string(::getpid()) + "-" +
              std::to_string(made.fetch_add(1, std::memory_order_relaxed)) + ".sqlite");
    removeIndexFile(m_path); // a file a process of this id left
}

TemporaryIndexFile::~TemporaryIndexFile() {
    removeIndexFile(m_path);
}

void removeIndexFile(const fs::path& file) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(withSuffix(file, suffix), ec);
}

void setAside(const fs::path& file, const std::function<void(const std::string&)>& log) {
    std::error_code ec;
    fs::remove(withSuffix(file, "-shm"), ec);
    // The WAL takes the name SQLite would look for beside the ".broken" database; it is moved even
    // when the database itself is missing.
    if (fs::exists(withSuffix(file, "-wal"), ec))
        fs::rename(withSuffix(file, "-wal"), withSuffix(file, ".broken-wal"), ec);
    if (!fs::exists(file, ec))
        return;
    // An earlier ".broken" file is replaced, so one copy is kept. If the rename fails, the file is
    // deleted to free its path.
    fs::rename(file, withSuffix(file, ".broken"), ec);
    if (ec) {
        log("cannot set aside " + file.string() + ": " + ec.message());
        fs::remove(file, ec);
    } else {
        log("set aside " + file.string() + " as " + withSuffix(file, ".broken").string());
    }
}

void discardIndex(const fs::path& file, const std::function<void(const std::string&)>& log) {
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm"})
        fs::remove(withSuffix(file, suffix), ec);
    // For a missing file remove returns false and leaves ec clear, so nothing is logged.
    if (fs::remove(file, ec))
        log("removed " + file.string() + ", made by an older version; building it anew");
    else if (ec)
        log("cannot remove " + file.string() + ": " + ec.message());
}

} // namespace yuesheng::service
