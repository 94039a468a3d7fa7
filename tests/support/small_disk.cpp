/*
 * Produces disk faults for tests: a tmpfs of limited size, a limit on file size, or a read-only
 * directory. DiskFaultGuard creates just the one object its fault needs, and its other methods act
 * on whichever pointer is set. A test can fill the small disk, watch writes fail, then call
 * clear() to make room and go on.
 */
#include "support/small_disk.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace yuesheng::test {

namespace {

const char* fillerName = "/filler-from-test";

std::string sizeOption(std::size_t bytes) {
    return "size=" + std::to_string(bytes);
}

} // namespace

SmallDisk::SmallDisk(std::string dir, std::size_t bytes) : m_dir(std::move(dir)) {
    if (::mount("yuesheng-test", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                sizeOption(bytes).c_str()) != 0) {
        m_failure = std::string("no tmpfs mount here: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
}

SmallDisk::~SmallDisk() {
    if (m_mounted)
        ::umount2(m_dir.c_str(), MNT_DETACH);
}

// Writes 4 KiB blocks until a write fails or takes nothing. A short write just leads to another
// round, so the last partial space is used up as well.
void SmallDisk::fill() {
    const int fd = ::open((m_dir + fillerName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::vector<char> block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

// Removing the filler frees its space; the remount then changes the size limit in place, and the
// other files on the tmpfs stay.
bool SmallDisk::grow(std::size_t bytes) {
    ::unlink((m_dir + fillerName).c_str());
    return m_mounted &&
           ::mount("yuesheng-test", m_dir.c_str(), "tmpfs",
                   MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC, sizeOption(bytes).c_str()) == 0;
}

FileSizeLimit::FileSizeLimit(std::size_t bytes) {
    // By default SIGXFSZ ends the process. Ignored, it lets a write past the limit fail with
    // EFBIG, which the code under test can handle. Both the signal setting and the limit apply to
    // the whole process.
    m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0)
        return;
    rlimit limit = m_saved;
    // Only the soft limit is lowered, because an unprivileged process could not raise a lowered
    // hard limit again.
    limit.rlim_cur = bytes;
    m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
    // The limit goes before the old handler returns, so no write can meet the limit with the
    // signal active again.
    lift();
    std::signal(SIGXFSZ, m_savedHandler);
}

void FileSizeLimit::lift() {
    if (m_set)
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
    // Makes a second call do nothing, as when the destructor follows an explicit lift().
    m_set = false;
}

const char* nameOf(DiskFault fault) {
    switch (fault) {
    case DiskFault::ReadOnly:
        return "ReadOnly";
    case DiskFault::SmallDisk:
        return "SmallDisk";
    case DiskFault::FileSizeLimit:
        return "FileSizeLimit";
    }
    return "Unknown";
}

void PrintTo(DiskFault fault, std::ostream* os) {
    *os << nameOf(fault);
}

DiskFaultGuard::DiskFaultGuard(DiskFault fault, const std::string& dir, std::size_t bytes) {
    switch (fault) {
    case DiskFault::ReadOnly:
        m_readOnly = std::make_unique<ReadOnlyGuard>(dir, usableReadOnlyWay());
        break;
    case DiskFault::SmallDisk:
        m_disk = std::make_unique<SmallDisk>(dir, bytes);
        break;
    case DiskFault::FileSizeLimit:
        m_limit = std::make_unique<FileSizeLimit>(bytes);
        break;
    }
}

DiskFaultGuard::~DiskFaultGuard() = default;

std::string DiskFaultGuard::failure() const {
    if (m_readOnly && !m_readOnly->failure().empty())
        return "no read-only directory here: " + m_readOnly->failure();
    if (m_disk && !m_disk->failure().empty())
        return m_disk->failure() + " (the forms without a mount run everywhere)";
    return {};
}

void DiskFaultGuard::fill() {
    if (m_disk)
        m_disk->fill();
}

bool DiskFaultGuard::clear() {
    if (m_limit)
        m_limit->lift();
    // A small disk grows to 64 MiB (64 << 20 bytes). For ReadOnly both pointers are null, so the
    // answer is false and the directory stays read-only until the guard goes.
    return m_limit || (m_disk && m_disk->grow(64u << 20));
}

} // namespace yuesheng::test
