#pragma once
// Making a directory refuse new files, for tests. Tests here often run as root, whom
// permission bits do not stop, so a read-only mount and the immutable flag stand in.

#include <ostream>
#include <string>

namespace yuesheng::test {

enum class ReadOnlyWay { Mount, Immutable, NoWritePermission };

const char* nameOf(ReadOnlyWay way);
void PrintTo(ReadOnlyWay way, std::ostream* os);

/// True when a new file can really be created in dir.
bool canCreateFileIn(const std::string& dir);

/// Makes a directory read-only for the user running the test, and undoes it.
class ReadOnlyGuard {
  public:
    ReadOnlyGuard(std::string dir, ReadOnlyWay way);
    ~ReadOnlyGuard();
    ReadOnlyGuard(const ReadOnlyGuard&) = delete;
    ReadOnlyGuard& operator=(const ReadOnlyGuard&) = delete;

    /// Empty when the directory now refuses new files; else why it could not be done here.
    const std::string& failure() const { return m_failure; }

  private:
    std::string apply();

    std::string m_dir;
    ReadOnlyWay m_way;
    bool m_applied = false;
    std::string m_failure;
};

/// A read-only directory by the first way that works for this user (mount or immutable
/// flag as root, permission bits otherwise).
ReadOnlyWay usableReadOnlyWay();

} // namespace yuesheng::test
