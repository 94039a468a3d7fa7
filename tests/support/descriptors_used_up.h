#pragma once
// Every file descriptor this process may still open, held for a scope under a lowered
// limit: an open() in the code under test fails with EMFILE meanwhile.

#include "store/song_store.h"
#include "store/sqlite_db.h"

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

/// UndefinedBehaviorSanitizer checks an object's dynamic type by reading memory through a
/// pipe, which no free descriptor leaves it (it then reports a type error that is none); it
/// remembers each type it has checked. So a test lets it meet, while descriptors are free,
/// the types the code under test meets with none left: the stores' errors here, a store's
/// reader by a first call.
inline void meetStoreErrorTypes() {
    const auto meet = [](const auto& error) {
        try {
            throw error;
        } catch (const std::exception& e) {
            (void)e.what();
        }
    };
    meet(service::StoreUnavailable("the store cannot be read"));
    const service::sqlite::SqliteError cannotOpen(14, "unable to open database file");
    meet(cannotOpen);
    try {
        throw cannotOpen;
    } catch (const service::sqlite::SqliteError& e) {
        (void)e.damaged();
        (void)e.storageFault();
    } catch (const service::StoreUnavailable& e) {
        (void)e.what();
    }
    try {
        throw service::StoreUnavailable("the store cannot be read");
    } catch (const service::StoreUnavailable& e) {
        (void)e.what();
    }
}

} // namespace yuesheng::test
