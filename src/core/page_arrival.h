#pragma once
// When a results page that is being polled has arrived, so that its list is whole.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace yuesheng {

/// A page has arrived once its document has been parsed to its end, or, for a page
/// that never finishes loading, once its link list has stayed the same for settleTime.
/// A pause of a second or two in mid-page is common on slow links: settleTime is longer.
class PageArrival {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds settleTime{3000};

    /// Forgets the links seen so far: a new poll begins.
    void reset();
    /// Called at each reading of the page: its link-list lines, and whether its
    /// document has been parsed to its end.
    bool arrived(const std::vector<std::string>& linkLines, bool parsed, Clock::time_point now);

  private:
    std::vector<std::string> m_lines;
    std::optional<Clock::time_point> m_since; // when m_lines were first seen as they are
};

} // namespace yuesheng
