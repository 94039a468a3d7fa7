#pragma once
// Every file descriptor this process may still open, held for a scope under a lowered
// limit: an open() in the code under test fails with EMFILE meanwhile.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace yuesheng::test {

class DescriptorsUsedUp {
  public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &m_limit);
        rlimit lower = m_limit;
        lower.rlim_cur = 512;
        ::setrlimit(RLIMIT_NOFILE, &lower);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_fds.push_back(fd);
    }
    ~DescriptorsUsedUp() { release(); }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    /// Gives them all back before the scope ends.
    void release() {
        for (const int fd : m_fds)
            ::close(fd);
        m_fds.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_limit);
    }

  private:
    rlimit m_limit{};
    std::vector<int> m_fds;
};

} // namespace yuesheng::test
