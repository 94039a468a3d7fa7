#pragma once
// Disks that run out of space, for tests: a small tmpfs mounted on a directory (root only,
// where mounts are allowed), or a limit on the size of the files this process writes
// (RLIMIT_FSIZE, for everyone; writes past it fail with EFBIG).

#include <cstddef>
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

} // namespace yuesheng::test
