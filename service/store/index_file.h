#pragma once
// What the stores' own index files share: where they are kept, how they are named, and
// how a file that is no index of theirs is set aside. An index file is a cache, rebuilt
// from its source: never trusted, never the only copy of anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace yuesheng::service {

/// The per-user cache of the service: $XDG_CACHE_HOME/yuesheng/ (an absolute one), else
/// ~/.cache/yuesheng/, else yuesheng/ in the temporary directory. Not created here.
std::filesystem::path cacheDirectory();

/// 64-bit FNV-1a of s: short, stable names and keys (never a defence against collisions).
std::uint64_t fnv1a(std::string_view s);

/// Removes file with its WAL and shared-memory files; missing ones are no error.
void removeIndexFile(const std::filesystem::path& file);

/// An index file kept only for this run, when the index's own place cannot take it: a
/// new name in the temporary directory (after the process and kind: "folder", "dump"),
/// removed with its WAL when this goes.
class TemporaryIndexFile {
  public:
    explicit TemporaryIndexFile(std::string_view kind);
    ~TemporaryIndexFile();
    TemporaryIndexFile(const TemporaryIndexFile&) = delete;
    TemporaryIndexFile& operator=(const TemporaryIndexFile&) = delete;

    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

/// Renames file and its WAL aside (file + ".broken"), removing its shared-memory file; a
/// missing file is no error. log receives one line saying what was done or why not.
void setAside(const std::filesystem::path& file,
              const std::function<void(const std::string&)>& log);

/// An index file of ours that an older version of the service made (another schema or
/// folding): nothing in it is worth keeping aside, since the new one is rebuilt from the
/// same source.
class OlderIndex : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Removes file with its WAL and shared-memory files; log receives one line saying so, or
/// why not.
void discardIndex(const std::filesystem::path& file,
                  const std::function<void(const std::string&)>& log);

} // namespace yuesheng::service
