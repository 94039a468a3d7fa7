#pragma once
// The files of an import's index build (import_index.h), beside the store:
//   a run      the (gram key, track id) pairs of a range of consecutive tracks, sorted by
//              key: per key, varint key length, the key, varint n, varint the bytes of
//              the ids, then the n ids as varint deltas (the first from 0), ascending;
//   its exact  the range's (exact key, id) pairs, sorted and each once: varint the key less
//              the one before, varint the id;
//   a spill    finished rare lists (rare_lists.h's entries), each as varint its bytes and
//              the entry, gathered by the high bits of the key's hash.
// Files are written under a temporary name, synced, then renamed: a name without it is a
// whole file.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service::index_runs {

/// A run's two files and the greatest id it holds; named by their number and that id.
struct Run {
    std::filesystem::path grams, exact;
    std::int64_t lastId = 0;
};
std::string runName(std::size_t number, std::int64_t lastId);
/// The whole runs in folder in order; what a run cut short left is removed.
std::vector<Run> wholeRuns(const std::filesystem::path& folder);

/// A gram's key (at most 12 bytes: three UTF-8 characters) as two words that order as
/// the bytes do.
struct GramKey {
    std::uint64_t hi = 0, lo = 0;
    bool operator==(const GramKey&) const = default;
    bool operator<(const GramKey& o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
};
GramKey packKey(std::string_view key);
std::string unpackKey(const GramKey& k);

/// Appends to a file, buffered; commit() syncs it and gives it its name.
class FileWriter {
  public:
    /// Writes `temporary` (made anew), renamed to `final` at commit(); with append, writes
    /// at the end of `final` itself (commit() then only syncs).
    FileWriter(std::filesystem::path final, bool append = false);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void varint(std::uint64_t v);
    void bytes(std::string_view b);
    /// Bytes written in all, with those of an appended file before.
    std::uint64_t size() const { return m_size; }
    /// Everything written, synced to the disk (and renamed).
    void commit();

  private:
    void flush();
    std::filesystem::path m_final, m_temporary;
    std::FILE* m_file = nullptr;
    std::string m_buffer;
    std::uint64_t m_size = 0;
};

/// Reads a file forward, buffered.
class FileReader {
  public:
    explicit FileReader(const std::filesystem::path& file, std::size_t bufferBytes = 1 << 18);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    /// False at the end of the file; a value cut off is a damaged file (thrown).
    bool varint(std::uint64_t& v);
    void bytes(std::size_t n, std::string& out);
    void skip(std::size_t n);

  private:
    bool fill();
    std::filesystem::path m_path;
    std::FILE* m_file = nullptr;
    std::vector<char> m_buffer;
    std::size_t m_at = 0, m_end = 0;
};

/// One run read forward, key by key.
class RunCursor {
  public:
    explicit RunCursor(const std::filesystem::path& file);
    bool valid() const { return m_valid; }
    const std::string& key() const { return m_key; }
    std::uint64_t count() const { return m_count; }
    /// The key's ids appended to ids; then on to the next key.
    void takeIds(std::vector<std::int64_t>& ids);
    /// On to the next key, the ids unread.
    void skipIds();

  private:
    void next();
    FileReader m_in;
    bool m_valid = false;
    std::string m_key;
    std::uint64_t m_count = 0, m_bytes = 0;
};

} // namespace yuesheng::service::index_runs
