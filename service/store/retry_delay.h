#pragma once
// How long to wait before trying again what failed and may clear (a full disk, a folder
// that cannot be read for now): a second at first, twice as long each time after, eight
// seconds at most; back to the first after a success.

#include <algorithm>
#include <chrono>

namespace yuesheng::service {

class RetryDelay {
  public:
    static constexpr std::chrono::milliseconds first{1000};
    static constexpr std::chrono::milliseconds last{8000};

    /// The wait before this try; the next one waits longer.
    std::chrono::milliseconds next() {
        const auto now = m_delay;
        m_delay = std::min(m_delay * 2, last);
        return now;
    }
    void succeeded() { m_delay = first; }

  private:
    std::chrono::milliseconds m_delay = first;
};

} // namespace yuesheng::service
