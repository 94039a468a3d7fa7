/*
 * Makes a directory refuse new files by one of three means, then checks the effect by trying to
 * create one. The guard's constructor applies the chosen way and keeps any reason for failure as
 * text; its destructor undoes the change only if it was applied.
 */
#include "support/read_only_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yuesheng::test {

const char* nameOf(ReadOnlyWay way) {
    switch (way) {
    case ReadOnlyWay::Mount:
        return "ReadOnlyMount";
    case ReadOnlyWay::Immutable:
        return "ImmutableDirectory";
    case ReadOnlyWay::NoWritePermission:
        return "NoWritePermission";
    }
    return "Unknown";
}

void PrintTo(ReadOnlyWay way, std::ostream* os) {
    *os << nameOf(way);
}

namespace {
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}
} // namespace

bool canCreateFileIn(const std::string& dir) {
    // O_EXCL makes the open fail if the name already exists, so the unlink below removes only a
    // file made here.
    const std::string path = dir + "/probe-from-test";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

namespace {
bool setImmutable(const std::string& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The flags are read first and written back with one bit changed, so the directory's other
    // flags survive.
    int flags = 0; // the kernel reads an int here, whatever the macro's type says
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // close may overwrite errno, which apply() still turns into text after this returns false.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}
} // namespace

ReadOnlyGuard::ReadOnlyGuard(std::string dir, ReadOnlyWay way) : m_dir(std::move(dir)), m_way(way) {
    m_failure = apply();
    // Success of the system call is not taken as proof. When this probe still gets through,
    // m_applied stays true, so the destructor undoes the change even though failure() is set.
    if (m_failure.empty() && canCreateFileIn(m_dir))
        m_failure = "the directory still takes new files";
}

ReadOnlyGuard::~ReadOnlyGuard() {
    if (!m_applied)
        return;
    switch (m_way) {
    case ReadOnlyWay::Mount:
        ::umount2(m_dir.c_str(), MNT_DETACH);
        break;
    case ReadOnlyWay::Immutable:
        setImmutable(m_dir, false);
        break;
    case ReadOnlyWay::NoWritePermission:
        ::chmod(m_dir.c_str(), 0755);
        break;
    }
}
std::string ReadOnlyGuard::apply() {
    switch (m_way) {
    case ReadOnlyWay::Mount:
        // The empty tmpfs covers the directory: what it held before is hidden until the destructor
        // detaches the mount.
        if (::mount("yuesheng-test", m_dir.c_str(), "tmpfs",
                    MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k") != 0)
            return errnoText("read-only tmpfs mount");
        break;
    case ReadOnlyWay::Immutable:
        if (!setImmutable(m_dir, true))
            return errnoText("immutable flag");
        break;
    case ReadOnlyWay::NoWritePermission:
        if (::geteuid() == 0)
            return "root writes through permission bits";
        if (::chmod(m_dir.c_str(), 0555) != 0)
            return errnoText("chmod");
        break;
    }
    // Reached only after a successful change; otherwise the destructor could detach a mount or
    // reset a mode that this guard never set.
    m_applied = true;
    return {};
}

// Decided by the effective user alone, without trying anything. Immutable is used only when a
// caller names it.
ReadOnlyWay usableReadOnlyWay() {
    return ::geteuid() == 0 ? ReadOnlyWay::Mount : ReadOnlyWay::NoWritePermission;
}

} // namespace yuesheng::test
