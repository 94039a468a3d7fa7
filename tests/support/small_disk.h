#pragma once
// Disks that run out of space, for tests: a small tmpfs mounted on a directory (root only,
// where mounts are allowed), or a limit on the size of the files this process writes
// (RLIMIT_FSIZE, for everyone; writes past it fail with EFBIG).

#include "support/read_only_dir.h"

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <sys/resource.h>

namespace yuesheng::test {

/// A tmpfs of a given size on dir for the life of the object.
class SmallDisk {
  public:
    SmallDisk(std::string dir, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    /// Empty when it is mounted; else why not (a test then skips).
    const std::string& failure() const { return m_failure; }
    /// Fills what is left with one file, so that no further block can be written.
    void fill();
    /// Removes the file fill() wrote and gives the disk this size: the space clears.
    bool grow(std::size_t bytes);

  private:
    std::string m_dir;
    bool m_mounted = false;
    std::string m_failure;
};

/// This process writes no file past bytes while the object lives (SIGXFSZ ignored, so
/// that a write past it fails instead of ending the process).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::size_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    /// Lifts the limit before the object goes.
    void lift();

  private:
    rlimit m_saved{};
    bool m_set = false;
    void (*m_savedHandler)(int) = nullptr;
};

/// How a test makes a directory take no more: read-only (ReadOnlyGuard's usable way), a
/// small tmpfs on it (SmallDisk), or a limit on this process's files (FileSizeLimit, which
/// every directory meets alike).
enum class DiskFault { ReadOnly, SmallDisk, FileSizeLimit };
const char* nameOf(DiskFault fault);
void PrintTo(DiskFault fault, std::ostream* os);

/// The fault on dir, with room for bytes where it has any, for the life of the object.
class DiskFaultGuard {
  public:
    DiskFaultGuard(DiskFault fault, const std::string& dir, std::size_t bytes);
    ~DiskFaultGuard();

    /// Empty when it is in force; else why not (a test then skips).
    std::string failure() const;
    /// A small disk: no block left at all.
    void fill();
    /// The space clears: the small disk grows, the limit is lifted. False when it cannot.
    bool clear();

  private:
    std::unique_ptr<ReadOnlyGuard> m_readOnly;
    std::unique_ptr<SmallDisk> m_disk;
    std::unique_ptr<FileSizeLimit> m_limit;
};

} // namespace yuesheng::test
