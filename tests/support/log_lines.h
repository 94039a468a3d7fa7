#pragma once
// The lines a store or the service logs, gathered from whichever thread writes them.

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::test {

class LogLines {
  public:
    /// The log to give the code under test; valid while this lives.
    std::function<void(const std::string&)> sink();
    std::vector<std::string> lines();
    /// The first line holding part; empty when none does.
    std::string containing(std::string_view part);
    /// Ready once a line holding part is logged after this call; set from the thread that
    /// logs it, before that thread goes on.
    std::future<void> next(std::string part);

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::string m_awaited;
    std::optional<std::promise<void>> m_arrived;
};

} // namespace yuesheng::test
